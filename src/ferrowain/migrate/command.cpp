// The migrate subcommand: a frozen snapshot into a PostgreSQL target, table by
// table in copy order, every table proved by count and checksum on both sides,
// with the progress kept in the target so that the same command run again
// resumes where it stopped.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/digest.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/interrupt.h"
#include "common/json.h"
#include "common/messages.h"
#include "common/progress.h"
#include "common/timestamp.h"
#include "ferrowain/commands.h"
#include "ferrowain/flags.h"
#include "ferrowain/manifest.h"
#include "ferrowain/migrate/artifact_dir.h"
#include "ferrowain/migrate/connection_budget.h"
#include "ferrowain/migrate/identity_guard.h"
#include "ferrowain/migrate/migrate_report.h"
#include "ferrowain/migrate/owner_check.h"
#include "ferrowain/migrate/preflight.h"
#include "ferrowain/migrate/snapshot_digest.h"
#include "ferrowain/migrate/snapshot_integrity.h"
#include "ferrowain/migrate/table_migration.h"
#include "ferrowain/migrate/table_schedule.h"
#include "ferrowain/migrate/verification.h"
#include "ferrowain/report.h"
#include "ferrowain/run_summary.h"
#include "source/source.h"
#include "source/source_file.h"
#include "sql/pg_cancel.h"
#include "sql/pg_pool.h"
#include "store/store.h"
#include "destination/control_tables.h"
#include "destination/foreign_keys.h"
#include "destination/migrate_lock.h"
#include "destination/target_shape.h"

namespace ferrowain {

namespace {

using migrate::TableEntry;

struct MigrateFlags {
  std::string source, target, migrationID, artifacts, out;
  int jobs = 1;
};

MigrateFlags parseFlags(const std::vector<std::string>& args) {
  FlagSet fs("migrate");
  fs.define("source", msg::kHelpMigrateSource.text);
  fs.define("target", msg::kHelpMigrateTarget.text);
  fs.define("migration-id", msg::kHelpMigrateID.text);
  fs.define("artifacts", msg::kHelpMigrateArtifacts.text);
  fs.define("out", msg::kHelpOut.text);
  fs.define("jobs", msg::kHelpMigrateJobs.text);
  fs.require({"source", "target", "migration-id"}, msg::kRequiredSourceTargetID.text);
  fs.parse(args);
  return {fs.get("source"), fs.get("target"), fs.get("migration-id"), fs.get("artifacts"), fs.get("out"),
          parseJobs(fs, fs.get("jobs"))};
}

// Closes the store on every way out of the command.
struct StoreCloser {
  void operator()(store::Store* s) const {
    try {
      s->close();
    } catch (...) {
    }
    delete s;
  }
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Copies every copyOrder table the source has on `jobs` workers of one
// schedule (one worker: in copy order, one after the other). Each worker has
// a source handle of its own (a SQLite handle serves one thread); the first
// reuses the command's. With several, a table waits for the tables it
// references by foreign key. The first failure stops the run. The lock is
// checked before each table: a run whose lock went must not write beside
// another that has taken it. The entries come back in copy order, the time
// each table took goes to the terminal's summary.
std::vector<TableEntry> migrateTables(sql::PgPool& db, sql::SqliteDb& src, const std::string& sourcePath,
                                      const struct stat& sourceFile, const std::string& migrationID, int jobs,
                                      target::MigrateLock& lock, ProgressLine& line, std::vector<SummaryRow>& summary) {
  std::vector<std::string> tables;
  std::vector<std::size_t> places;  // each table's place in copy order, for its status line
  for (std::size_t k = 0; k < copyOrder().size(); ++k) {
    if (!sqliteHasTable(src, copyOrder()[k])) continue;
    tables.push_back(copyOrder()[k]);
    places.push_back(k + 1);
  }
  int workers = std::min<int>(jobs, static_cast<int>(std::max<std::size_t>(tables.size(), 1)));
  // One worker goes in copy order, which already puts parents first.
  migrate::ForeignKeyParents parents;
  if (workers > 1) parents = withPrefix(msg::kForeignKeysPrefix.text, [&] { return target::foreignKeyParents(db); });
  std::vector<sql::SqliteDb> readers;
  for (int w = 1; w < workers; ++w) {
    // The same file the run checked, each in a read transaction of its own.
    readers.push_back(openSnapshotReader(sourcePath, sourceFile));
  }
  auto sourceOf = [&](std::size_t worker) -> sql::SqliteDb& { return worker == 0 ? src : readers[worker - 1]; };

  std::vector<std::optional<TableEntry>> done(tables.size());
  std::vector<double> seconds(tables.size());
  std::mutex lockMu;      // the lock's connection serves one check at a time
  std::mutex progressMu;  // the whole run's figures, updated and drawn by several workers
  sql::CancelGroup cancel;
  migrate::ScheduleHooks hooks;
  hooks.run = [&](std::size_t worker, std::size_t i) {
    interrupt::throwIfRequested();
    {
      std::lock_guard<std::mutex> hold(lockMu);
      lock.check();
    }
    auto start = std::chrono::steady_clock::now();
    // A lone worker draws each table's own line; several share one line of the
    // tables in flight.
    ProgressLine* own = workers == 1 ? &line : nullptr;
    std::string where = own ? msg::fill(msg::kTableWhere, places[i], copyOrder().size(), tables[i]) : std::string();
    done[i] = withPrefix(msg::fill(msg::kTablePrefix, tables[i]), [&] {
      return migrate::migrateTable(db, sourceOf(worker), migrationID, tables[i], own, where, &cancel);
    });
    seconds[i] = secondsSince(start);
    if (RunProgress* run = line.run(); run && !own) {
      std::lock_guard<std::mutex> hold(progressMu);
      run->finishTable(done[i]->sourceCount, done[i]->state == migrate::TableOutcome::Copied ? Work::Copy : Work::Scan);
    }
  };
  hooks.stopInFlight = [&] { cancel.cancel(); };
  if (workers > 1) {
    hooks.changed = [&](std::size_t finished, std::size_t running) {
      std::lock_guard<std::mutex> hold(progressMu);
      RunProgress* run = line.run();
      line.show(cat(msg::fill(msg::kCopyingTables, finished, tables.size(), running),
                    run ? run->text(0, Work::Copy) : std::string()));
    };
  }
  migrate::runScheduled(tables, parents, workers, hooks);
  std::vector<TableEntry> entries;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    entries.push_back(std::move(*done[i]));
    summary.push_back(
        {tables[i], entries.back().sourceCount, seconds[i], std::string(migrate::outcomeText(entries.back().state))});
  }
  return entries;
}

// The whole run's size, counted only for an operator watching the line.
std::unique_ptr<RunProgress> watchRun(ProgressLine& line, sql::SqliteDb& src) {
  if (!line.enabled()) return nullptr;
  line.show(msg::kCountingSourceRows.text);
  auto counts = sqliteTableCounts(src);
  int64_t rows = 0;
  for (const auto& [table, n] : counts) rows += n;
  auto run = std::make_unique<RunProgress>(static_cast<int64_t>(counts.size()), rows);
  line.setRun(run.get());
  return run;
}

}  // namespace

void cmdMigrate(const std::vector<std::string>& args) {
  MigrateFlags f = parseFlags(args);
  // The status line on a terminal; erased before the report or an error line.
  ProgressLine progress;
  int jobs = f.jobs;
  // The report is written after the whole copy: over the snapshot it would
  // destroy the only proof of what was migrated.
  refuseReportOverSource(f.out, f.source);

  // One state of the snapshot for the whole command, whatever happens beside it.
  FrozenSnapshot snap = openFrozenSnapshot(f.source);
  sql::SqliteDb& src = snap.db;
  // The id is read beside the first checks, which do not need it; the
  // guard's check waits for it, and nothing is written before.
  migrate::SnapshotDigestBeside digest(snap.file.get(), f.source);
  int64_t srcVersion = sourceSchemaVersion(src);
  std::string artifactsDir = migrate::artifactDirFor(f.source);

  // Everything that would refuse the run is checked before the store's
  // opening creates a table, an extension or the artifact directory; the
  // checks run on the pool the whole run then uses.
  progress.show(msg::kCheckingBeforeWrite.text);
  migrate::RunRequest request;
  request.sourcePath = f.source;
  request.sourceFile = &snap.checked;
  request.sourceVersion = srcVersion;
  request.awaitSnapshotID = [&] {
    progress.show(msg::kHashingSnapshot.text);
    return digest.sha256();
  };
  request.migrationID = f.migrationID;
  request.reportPath = f.out;
  request.jobs = jobs;
  // The last check opens every connection the run will hold at once; the
  // pool keeps them for the rest of the run.
  store::PoolOptions pool;
  std::unique_ptr<sql::PgPool> runPool = store::newPostgresPool(f.target, pool);
  migrate::Preflight checked = migrate::checkBeforeWrite(request, src, *runPool);
  progress.show(msg::kHashingSnapshot.text);
  const std::string snapID = digest.sha256();
  // The quick check passed; the whole one runs beside the copy.
  migrate::IntegrityCheckBeside integrity(f.source, snap.checked);
  // The snapshot id stands for the file read; a file that changed under the
  // run is not the one it copied, and the run must not be recorded as done.
  auto refuseChangedSnapshot = [&] {
    progress.show(msg::kHashingSnapshot.text);
    if (std::string now = heldSourceSHA256(snap.file.get(), f.source).sha256; now != snapID)
      throw Error(msg::fill(msg::kSnapshotChanged, digestPrefix(snapID), digestPrefix(now)));
  };

  // The first write of the run, here and not inside the store's opening, so
  // that a snapshot on read-only storage is not reported as the target's fault.
  migrate::createArtifactDir(artifactsDir, snap.checked.st_mode);

  progress.show(msg::kTargetSchemaStep.text);
  std::unique_ptr<store::Store, StoreCloser> target(withPrefix(msg::kOpenTargetPrefix.text, [&] {
    return store::openPostgresOnPool(std::move(runPool), artifactsDir, pool, nullptr).release();
  }));
  sql::PgPool& db = target->db();
  // The schema step brought older versions up; every copied table must now
  // have the newest version's shape.
  withPhase(msg::kOpenTargetPrefix.text, [&] { target::checkTargetShapes(db, checked.tables); });

  // Held until the command returns: a concurrent run waits here, then meets
  // this run's control row in the guard.
  progress.show(msg::kWaitingForLock.text);
  target::MigrateLock lock(db, [&](const std::string& holder) { progress.note(holder); });
  target::ControlTables control(db);
  withPrefix(msg::kControlTablesPrefix.text, [&] { control.create(); });
  withPhase(msg::kControlTablesPrefix.text, [&] {
    migrate::guardIdentity(db, f.migrationID, snapID);
    control.insertMigration(f.migrationID, snapID, srcVersion);
    // An earlier run's success must not outlive this run unless it verifies too.
    control.clearFinish(f.migrationID);
  });

  migrate::MigrateReport report(f.migrationID, snapID, srcVersion, nowISO());

  auto runStart = std::chrono::steady_clock::now();
  std::unique_ptr<RunProgress> run = watchRun(progress, src);
  std::vector<SummaryRow> summary;
  std::vector<TableEntry> entries;
  try {
    entries = migrateTables(db, src, f.source, snap.checked, f.migrationID, jobs, lock, progress, summary);
    progress.show(msg::kOwnerCheck.text);
    withPhase(msg::kOwnerCheckPrefix.text, [&] { migrate::checkOwners(db, src); });
  } catch (const Error& e) {
    // Damage SQLite met in the file: the same command would meet it again.
    // A file changed under the run is that change first.
    if (!migrate::isSnapshotDamage(e)) throw;
    refuseChangedSnapshot();
    throw migrate::asDamage(e);
  }

  report.setTables(entries);
  Json manifest = f.artifacts.empty() ? Json() : artifactManifest(f.artifacts);

  // The finish is recorded in the verification's own transaction: it
  // commits only when every table matched, with the tables still locked.
  if (run) run->beginVerification();
  withPhase(msg::kVerificationPrefix.text, [&] {
    migrate::verifyTables(
        db, entries, &progress, jobs,
        [&](sql::PgConnection& conn) {
          refuseChangedSnapshot();
          progress.show(msg::kWaitingForIntegrity.text);
          integrity.require();
          lock.check();
          std::string verifiedAt = nowISO();
          report.setVerified(verifiedAt, std::move(manifest));
          target::ControlTables::recordFinished(conn, f.migrationID, verifiedAt, toCompactJson(report.json()));
        },
        // A difference from a snapshot that changed meanwhile is that change, not the target's.
        refuseChangedSnapshot);
  });
  progress.setRun(nullptr);
  progress.clear();

  // The finish is committed with the report in the control row; a file
  // that cannot be written now loses nothing but says where the report is.
  try {
    writeReport(report.json(), f.out, reportModeFor(f.source));
  } catch (const Error& e) {
    throw rewrapped(e, msg::fill(msg::kReportNotWritten, f.migrationID, e.what()));
  }
  progress.print(runSummary(summary, secondsSince(runStart), f.out, progress.columns()));
}

}  // namespace ferrowain
