// The catch-up subcommand: a target that a migration verified at an older
// snapshot is brought to a newer one by applying only what changed between
// the two, then proved as migrate proves a copy. The change is applied in
// one transaction, so a stopped run leaves the target as it was or with the
// whole change and its record, and the same command run again finishes it.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/digest.h"
#include "common/error.h"
#include "common/interrupt.h"
#include "common/json.h"
#include "common/messages.h"
#include "common/progress.h"
#include "common/timestamp.h"
#include "common/worker_group.h"
#include "ferrowain/catchup/catch_up.h"
#include "ferrowain/catchup/change_spill.h"
#include "ferrowain/catchup/table_changes.h"
#include "ferrowain/commands.h"
#include "ferrowain/flags.h"
#include "ferrowain/migrate/owner_check.h"
#include "ferrowain/migrate/preflight.h"
#include "ferrowain/migrate/snapshot_integrity.h"
#include "ferrowain/migrate/table_migration.h"
#include "ferrowain/migrate/verification.h"
#include "ferrowain/report.h"
#include "source/source.h"
#include "sql/pg_pool.h"
#include "destination/catchup_records.h"
#include "destination/change_apply.h"
#include "destination/control_tables.h"
#include "destination/locked_snapshot.h"
#include "destination/migrate_lock.h"
#include "destination/sequences.h"
#include "destination/snapshot_readers.h"
#include "destination/table_hold.h"
#include "destination/target_scan.h"
#include "destination/target_shape.h"

namespace ferrowain {

namespace {

using catchup::TableChange;

struct CatchUpFlags {
  std::string from, source, target, migrationID, out;
  int jobs = 1;
};

CatchUpFlags parseFlags(const std::vector<std::string>& args) {
  FlagSet fs("catch-up");
  fs.define("from", msg::kHelpCatchUpFrom.text);
  fs.define("source", msg::kHelpCatchUpSource.text);
  fs.define("target", msg::kHelpMigrateTarget.text);
  fs.define("migration-id", msg::kHelpMigrateID.text);
  fs.define("out", msg::kHelpOut.text);
  fs.define("jobs", msg::kHelpCatchUpJobs.text);
  fs.require({"from", "source", "target", "migration-id"}, msg::kRequiredFromSourceTargetID.text);
  fs.parse(args);
  return {fs.get("from"),         fs.get("source"), fs.get("target"),
          fs.get("migration-id"), fs.get("out"),    parseJobs(fs, fs.get("jobs"))};
}

std::vector<std::string> namesOf(const std::vector<TableChange>& tables) {
  std::vector<std::string> names;
  names.reserve(tables.size());
  for (const TableChange& c : tables) names.push_back(c.table);
  return names;
}

// The difference, and beside it the newer snapshot's two checks that read
// all of it: SQLite's whole integrity check (catch-up runs no quick one
// before its lock) and the data check (rows the target would refuse, which
// needs no lock of the target). Each reads on handles of its own, in one
// group: a failure of any stops the others (their statements interrupted),
// and all are done before anything is written, the integrity check's
// refusal first, since a damaged file's rows mean nothing. Damage any of
// them meets is named as damage, as migrate names it.
class Difference {
 public:
  // Every handle is opened here, before any other thread: see openReaders.
  Difference(const catchup::SnapshotPair& snaps, const migrate::Preflight& checked, int workers, int jobs)
      : readers_(catchup::openReaders(snaps.olderFile(), snaps.newerFile(), workers)),
        integrityDb_(openSnapshotReader(snaps.newerPath, snaps.newer.checked)),
        dataTables_(checked.tables),
        dataOptions_{std::max(1, jobs), 1, checked.utf8Target, checked.blockSize},
        dataDb_(openSnapshotReader(snaps.newerPath, snaps.newer.checked)),
        group_([this] { interruptAll(); }) {
    for (int i = 1; i < dataOptions_.jobs; ++i) dataMore_.push_back(openSnapshotReader(snaps.newerPath, snaps.newer.checked));
    group_.start([this] {
      // The data check's other readers are the ones opened above, handed
      // over as it asks: nothing is opened once the threads run.
      std::size_t handed = 0;
      migrate::SnapshotReaderFactory more = [this, handed]() mutable { return std::move(dataMore_.at(handed++)); };
      try {
        dataFound_ = migrate::checkSnapshotData(dataDb_, more, dataTables_, dataOptions_);
      } catch (const Error& e) {
        if (migrate::isSnapshotDamage(e)) throw migrate::asDamage(e);
        throw;
      }
    });
    group_.start([this] {
      std::string failure = integrityFailure(integrityDb_);
      if (failure.empty()) return;
      // Interrupted, not damaged: the stop's own failure is the one kept.
      interrupt::throwIfRequested();
      if (group_.stopped()) return;
      throw Error::finding(msg::fill(msg::kSnapshotIntegrity, failure));
    });
  }

  // The tables with their difference; throws the first failure of the group.
  std::vector<TableChange> find(sql::PgPool& db, std::vector<TableChange> tables, const catchup::SpillDir* spills) {
    try {
      tables = catchup::diffSnapshots(db, readers_, std::move(tables), spills);
    } catch (const Error& e) {
      group_.fail(std::make_exception_ptr(migrate::isSnapshotDamage(e) ? migrate::asDamage(e) : e));
    } catch (...) {
      group_.fail(std::current_exception());
    }
    group_.join();
    migrate::refuseDataProblems(dataFound_);
    return tables;
  }

 private:
  void interruptAll() {
    for (catchup::SnapshotHandles& r : readers_) {
      r.older.interrupt();
      r.newer.interrupt();
    }
    integrityDb_.interrupt();
    // The data check's first reader: its failure stops its other readers.
    dataDb_.interrupt();
  }

  std::vector<catchup::SnapshotHandles> readers_;
  sql::SqliteDb integrityDb_;
  std::vector<std::string> dataTables_;
  migrate::DataCheckOptions dataOptions_;
  sql::SqliteDb dataDb_;
  std::vector<sql::SqliteDb> dataMore_;
  migrate::DataProblems dataFound_;
  WorkerGroup group_;  // declared last: stopped and joined before the handles close
};

// What the apply leaves the proof: what it read in every table before
// writing, and the hold on the tables it left unchanged.
struct Applied {
  std::vector<TableSum> found;
  std::unique_ptr<target::TableHold> hold;  // over unchanged's tables
  std::vector<std::size_t> unchanged;       // indexes of the tables with no change
};

// The apply: one transaction that first locks every table against other
// writers and reads them all in its snapshot (the target must still be what
// the migration verified), then deletes (children first), inserts and
// updates (parents first), advances the sequences of the changed tables and
// records the catch-up as applied. Its snapshot is read while the
// difference is found, on connections of its own. A failure of either
// stops the other and rolls the transaction back.
//
// Before the commit, the tables with no change are held (destination/table_hold.h)
// from a connection of their own while the apply's SHARE locks still stand:
// what the apply read in them then stays theirs until the proof's finish,
// and the proof need not read them again.
Applied applyChange(sql::PgPool& db, const std::string& migrationID, catchup::SnapshotPair& snaps,
                    const migrate::Preflight& checked, std::vector<TableChange>& tables, int jobs, target::MigrateLock& lock, ProgressLine& progress,
                    const std::string& startedAt) {
  catchup::SpillDir spills;
  int workers = std::max(1, std::min<int>(jobs, static_cast<int>(tables.size())));
  Difference difference(snaps, checked, workers, jobs);
  const std::vector<std::string> names = namesOf(tables);
  target::LockedSnapshot tx(db, names);
  Applied out;
  std::vector<TableSum>& found = out.found;
  found.resize(names.size());
  {
    // The target is read by readers joining the locked snapshot while the
    // difference is found beside them on the command's thread.
    std::size_t joined = jobs > 1 && names.size() > 1 ? static_cast<std::size_t>(workers) : 0;
    target::SnapshotReaders shared(db, tx.conn(), joined, target::JoinFailure::Fail);
    shared.read(
        names.size(),
        [&](std::size_t, sql::PgConnection& conn, std::size_t i) {
          found[i] = withPrefix(msg::fill(msg::kTablePrefix, names[i]),
                                [&] { return target::targetScanOn(db, conn, names[i]); });
        },
        [&] {
          progress.show(msg::kCatchUpFinding.text);
          tables = difference.find(db, std::move(tables), &spills);
        });
  }
  catchup::refuseChangedTables(db, migrationID, tables, found);

  progress.show(msg::kCatchUpApplying.text);
  sql::PgConnection& conn = tx.conn();
  for (auto c = tables.rbegin(); c != tables.rend(); ++c) {
    if (!c->spill || c->diff.counts.deleted == 0) continue;
    interrupt::throwIfRequested();
    sql::SqliteStmt rows = c->spill->deletedRows();
    withPrefix(msg::fill(msg::kTablePrefix, c->table), [&] { target::deleteRows(conn, c->shape, rows); });
  }
  for (TableChange& c : tables) {
    if (!c.spill || c.diff.counts.inserted + c.diff.counts.updated == 0) continue;
    interrupt::throwIfRequested();
    sql::SqliteStmt rows = c.spill->upsertedRows();
    withPrefix(msg::fill(msg::kTablePrefix, c.table), [&] { target::upsertRows(conn, c.shape, rows); });
  }
  for (TableChange& c : tables) {
    if (!c.diff.counts.any()) continue;
    withPrefix(msg::fill(msg::kTablePrefix, c.table), [&] {
      target::advanceSequences(conn, c.shape);
      target::CatchUpRecords::recordTableState(conn, migrationID, c.table, c.diff.newer.count, c.diff.newer.checksum);
    });
  }
  target::CatchUpRecords::recordApplied(conn, migrationID, snaps.olderID, snaps.newerID, snaps.newerVersion,
                                        startedAt);
  lock.check();
  std::vector<std::string> unchanged;
  for (std::size_t i = 0; i < tables.size(); ++i)
    if (!tables[i].diff.counts.any()) {
      out.unchanged.push_back(i);
      unchanged.push_back(names[i]);
    }
  out.hold = std::make_unique<target::TableHold>(db, unchanged);
  tx.commit();
  return out;
}

Json tableReport(const TableChange& c) {
  Json j = Json::map();
  j.set("table", c.table);
  j.set("source_count", Json(static_cast<long long>(c.diff.newer.count)));
  j.set("target_count", Json(static_cast<long long>(c.diff.newer.count)));
  j.set("checksum", c.diff.newer.checksum);
  j.set("inserted", Json(static_cast<long long>(c.diff.counts.inserted)));
  j.set("updated", Json(static_cast<long long>(c.diff.counts.updated)));
  j.set("deleted", Json(static_cast<long long>(c.diff.counts.deleted)));
  j.set("state", c.diff.counts.any() ? "caught_up" : "unchanged");
  return j;
}

Json runReport(const CatchUpFlags& f, const catchup::SnapshotPair& s, const std::vector<TableChange>& tables,
               const std::string& startedAt) {
  Json report = Json::map();
  report.set("command", "catch-up");
  report.set("migration_id", f.migrationID);
  report.set("from_snapshot_id", s.olderID);
  report.set("source_snapshot_id", s.newerID);
  report.set("source_schema_version", Json(static_cast<long long>(s.newerVersion)));
  report.set("started_at", startedAt);
  Json list = Json::list();
  catchup::ChangeCounts total;
  int64_t rows = 0;
  for (const TableChange& c : tables) {
    list.push(tableReport(c));
    total.inserted += c.diff.counts.inserted;
    total.updated += c.diff.counts.updated;
    total.deleted += c.diff.counts.deleted;
    rows += c.diff.newer.count;
  }
  report.set("tables", std::move(list));
  report.set("rows_total", Json(static_cast<long long>(rows)));
  report.set("inserted_total", Json(static_cast<long long>(total.inserted)));
  report.set("updated_total", Json(static_cast<long long>(total.updated)));
  report.set("deleted_total", Json(static_cast<long long>(total.deleted)));
  return report;
}

// migrate's checks before it writes, on the newer snapshot. Its identity
// guard is left out: the target records the older snapshot by design, and
// the catch-up's own decision judges the record. Its quick integrity check
// and its data check too: both run beside the difference (see Difference),
// so damage these checks meet first is named as damage here.
migrate::Preflight checkNewerSnapshot(const CatchUpFlags& f, catchup::SnapshotPair& snaps, sql::PgPool& db) {
  migrate::RunRequest request = catchup::newerSnapshotChecks(snaps, f.out);
  request.jobs = f.jobs;
  request.integrityCheck = false;
  request.dataCheck = false;
  try {
    return migrate::checkBeforeWrite(request, snaps.newer.db, db);
  } catch (const Error& e) {
    if (migrate::isSnapshotDamage(e)) throw migrate::asDamage(e);
    throw;
  }
}

}  // namespace

void cmdCatchUp(const std::vector<std::string>& args) {
  CatchUpFlags f = parseFlags(args);
  ProgressLine progress;
  int jobs = f.jobs;
  refuseReportOverSource(f.out, f.source);
  refuseReportOverSource(f.out, f.from);

  progress.show(msg::kHashingSnapshot.text);
  catchup::SnapshotPair snaps = catchup::openSnapshots(f.from, f.source);

  progress.show(msg::kCheckingBeforeWrite.text);
  sql::PoolLimits limits{2 * jobs + 4, jobs + 2, std::chrono::seconds(0), std::chrono::seconds(0)};
  sql::PgPool db(f.target, limits);
  migrate::Preflight checked = checkNewerSnapshot(f, snaps, db);
  // The schema step is migrate's: a target it has not brought to this
  // build's newest version is not one to catch up.
  if (!checked.pendingVersions.empty()) throw Error(msg::fill(msg::kCatchUpSchemaBehind));

  progress.show(msg::kWaitingForLock.text);
  target::MigrateLock lock(db);
  catchup::Decision decision = catchup::decide(db, f.migrationID, snaps);
  std::vector<TableChange> tables = catchup::tablesOf(snaps);
  std::string startedAt = nowISO();
  Applied applied;
  if (decision == catchup::Decision::Apply) {
    applied = applyChange(db, f.migrationID, snaps, checked, tables, jobs, lock, progress, startedAt);
  } else {
    // Applied before: the difference is found again for the counts and the
    // newer snapshot's sums; the target is proved against those below, every
    // table read, since nothing held them since a check.
    progress.show(msg::kCatchUpFinding.text);
    int workers = std::max(1, std::min<int>(jobs, static_cast<int>(tables.size())));
    Difference difference(snaps, checked, workers, jobs);
    tables = difference.find(db, std::move(tables), nullptr);
  }
  migrate::checkOwners(db, snaps.newer.db);

  // The newer snapshot is hashed again beside the proof's reads: the last
  // read of the file is done, and the finish is recorded only once the hash
  // is the one the run started with.
  std::string rehashed;
  WorkerGroup rehash;
  rehash.start([&] { rehashed = heldSourceSHA256(snaps.newer.file.get(), f.source).sha256; });
  auto refuseChangedSnapshot = [&] {
    rehash.join();
    if (rehashed != snaps.newerID)
      throw Error(msg::fill(msg::kSnapshotChanged, digestPrefix(snaps.newerID), digestPrefix(rehashed)));
  };

  Json report = runReport(f, snaps, tables, startedAt);
  // A table held since the apply found it unchanged is proved by what the
  // apply read in it (its recorded sum), which must be the newer snapshot's;
  // every other table is read in the proof's locked snapshot.
  std::vector<bool> held(tables.size(), false);
  for (std::size_t k = 0; k < applied.unchanged.size(); ++k)
    if (applied.hold->holds(k)) held[applied.unchanged[k]] = true;
  std::vector<migrate::TableEntry> entries;
  entries.reserve(tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const TableChange& c = tables[i];
    if (!held[i])
      entries.push_back({c.table, c.diff.newer.count, c.diff.newer.count, c.diff.newer.checksum,
                         migrate::TableOutcome::Copied});
  }
  auto refuseHeldMismatch = [&] {
    // Only a held table has what the apply read (a resumed run read nothing).
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (!held[i]) continue;
      const TableSum& want = tables[i].diff.newer;
      const TableSum& got = applied.found[i];
      if (got != want)
        throw Error(msg::fill(msg::kVerifyMismatch, tables[i].table, got.count, want.count,
                              digestPrefix(got.checksum), digestPrefix(want.checksum)));
    }
  };
  migrate::verifyTables(
      db, entries, &progress, jobs,
      [&](sql::PgConnection& conn) {
        progress.show(msg::kHashingSnapshot.text);
        refuseChangedSnapshot();
        refuseHeldMismatch();
        if (applied.hold) applied.hold->check();
        lock.check();
        std::string verifiedAt = nowISO();
        report.set("verified_at", verifiedAt);
        std::string compact = toCompactJson(report);
        target::ControlTables::recordFinished(conn, f.migrationID, verifiedAt, compact);
        target::CatchUpRecords::recordVerified(conn, f.migrationID, snaps.olderID, snaps.newerID, verifiedAt,
                                               compact);
      },
      refuseChangedSnapshot);
  // The held tables are let go only now, after the finish committed.
  applied.hold.reset();
  progress.clear();
  writeReport(report, f.out, reportModeFor(f.source));
}

}  // namespace ferrowain
