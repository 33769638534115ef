// The migrate subcommand: a frozen snapshot into a PostgreSQL target, table by
// table in copy order, every table proved by count and checksum on both sides,
// with the progress kept in the target so that the same command run again
// resumes where it stopped.
#include <chrono>
#include <memory>
#include <vector>

#include "common/digest.h"
#include "common/error.h"
#include "common/interrupt.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/timestamp.h"
#include "ferrowain/commands.h"
#include "ferrowain/flags.h"
#include "ferrowain/manifest.h"
#include "ferrowain/migrate/control_tables.h"
#include "ferrowain/migrate/identity_guard.h"
#include "ferrowain/migrate/migrate_lock.h"
#include "ferrowain/migrate/owner_check.h"
#include "ferrowain/migrate/preflight.h"
#include "ferrowain/migrate/table_migration.h"
#include "ferrowain/migrate/verification.h"
#include "ferrowain/progress.h"
#include "ferrowain/report.h"
#include "ferrowain/run_summary.h"
#include "ferrowain/source.h"
#include "sql/pg_pool.h"
#include "store/store.h"
#include "target/target_shape.h"

namespace ferrowain {

namespace {

using migrate::TableEntry;
using sql::Value;

struct MigrateFlags {
  std::string source, target, migrationID, artifacts, out;
};

MigrateFlags parseFlags(const std::vector<std::string>& args) {
  FlagSet fs("migrate");
  fs.define("source", "冻结快照路径（backup 子命令产物；不接受活跃库）");
  fs.define("target", "目标 PostgreSQL DSN（须为空库或同身份续传库）");
  fs.define("migration-id", "迁移实例名（人工指定，报告与续传身份的一部分）");
  fs.define("artifacts", "工件对象目录（可选；仅盘点清单入报告，不复制）");
  fs.define("out", "报告输出 JSON 路径（缺省打印到 stdout）");
  fs.require({"source", "target", "migration-id"}, "--source、--target、--migration-id 必填");
  fs.parse(args);
  return {fs.get("source"), fs.get("target"), fs.get("migration-id"), fs.get("artifacts"), fs.get("out")};
}

// Closes the store on every way out of the command.
struct StoreCloser {
  void operator()(store::Store* s) const {
    try {
      s->Close();
    } catch (...) {
    }
    delete s;
  }
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Copies every copyOrder table the source has; the first failure stops the
// run. The time each table took goes to the terminal's summary. The lock is
// checked before each table: a run whose lock went must not write beside
// another that has taken it.
std::vector<TableEntry> migrateTables(sql::PgPool& db, sql::SqliteDb& src, const std::string& migrationID,
                                      migrate::MigrateLock& lock, ProgressLine& line,
                                      std::vector<SummaryRow>& summary) {
  std::vector<TableEntry> entries;
  std::size_t index = 0, total = copyOrder().size();
  for (const std::string& table : copyOrder()) {
    ++index;
    interrupt::throwIfRequested();
    if (!sqliteHasTable(src, table)) continue;
    lock.check();
    auto start = std::chrono::steady_clock::now();
    entries.push_back(withPrefix(cat("table ", table, ": "), [&] {
      return migrate::migrateTable(db, src, migrationID, table, &line, cat("表 ", index, "/", total, " ", table));
    }));
    summary.push_back({table, entries.back().sourceCount, secondsSince(start), entries.back().state});
  }
  return entries;
}

// The whole run's size, counted only for an operator watching the line.
std::unique_ptr<RunProgress> watchRun(ProgressLine& line, sql::SqliteDb& src) {
  if (!line.enabled()) return nullptr;
  line.show("统计源表行数…");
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
  // The report is written after the whole copy: over the snapshot it would
  // destroy the only proof of what was migrated.
  refuseReportOverSource(f.out, f.source);

  struct stat snapStat = sourceStat(f.source);
  // Declared before the handle, so it is closed after it.
  UniqueFd snapFile = openHeldSource(f.source, snapStat);
  sql::SqliteDb src = openCheckedSource(f.source, snapStat);
  refuseUnfrozenSource(src);
  // One state of the snapshot for the whole run, whatever happens beside it.
  beginSnapshotRead(src);
  progress.show("快照 SHA-256…");
  std::string snapID = heldSourceSHA256(snapFile.get(), f.source).sha256;
  int64_t srcVersion = sourceSchemaVersion(src);
  std::string artifactsDir = joinPath(dirName(f.source), "migrate-artifacts");

  // Everything that would refuse the run is checked before the store's
  // opening creates a table, an extension or the artifact directory.
  progress.show("写入前检查…");
  migrate::Preflight checked = [&] {
    sql::PgPool probe(f.target, sql::PoolLimits{2, 1, std::chrono::seconds(0), std::chrono::seconds(0)});
    return migrate::preflight(src, srcVersion, probe);
  }();
  migrate::checkSourceOwners(src);

  progress.show("目标库 schema 迁移…");
  std::unique_ptr<store::Store, StoreCloser> target(
      withPrefix("open target: ", [&] { return store::OpenPostgres(f.target, artifactsDir).release(); }));
  sql::PgPool& db = target->DB();
  // The schema step brought older versions up; every copied table must now
  // have the newest version's shape.
  target::checkTargetShapes(db, checked.tables);

  // Held until the command returns: a concurrent run waits here, then meets
  // this run's control row in the guard.
  progress.show("等待目标库迁移锁…");
  migrate::MigrateLock lock(db);
  withPrefix("control tables: ", [&] { migrate::createControlTables(db); });
  migrate::guardIdentity(db, f.migrationID, snapID, srcVersion);
  migrate::ensureControlRow(db, f.migrationID, snapID, srcVersion);
  // An earlier run's success must not outlive this run unless it verifies too.
  migrate::clearFinish(db, f.migrationID);

  Json report = Json::map();
  report.set("command", "migrate");
  report.set("migration_id", f.migrationID);
  report.set("source_snapshot_id", snapID);
  report.set("source_schema_version", Json(static_cast<long long>(srcVersion)));
  report.set("started_at", nowISO());

  auto runStart = std::chrono::steady_clock::now();
  std::unique_ptr<RunProgress> run = watchRun(progress, src);
  std::vector<SummaryRow> summary;
  std::vector<TableEntry> entries = migrateTables(db, src, f.migrationID, lock, progress, summary);
  progress.show("owner 检查…");
  migrate::checkOwners(db, src);
  if (run) run->beginVerification();
  migrate::verifyTables(db, f.migrationID, entries, &progress);
  progress.setRun(nullptr);
  progress.clear();

  Json tables = Json::list();
  int64_t rowsTotal = 0;
  for (const TableEntry& e : entries) {
    tables.push(e.toJson());
    rowsTotal += e.sourceCount;
  }
  std::string verifiedAt = nowISO();
  report.set("tables", std::move(tables));
  report.set("rows_total", Json(static_cast<long long>(rowsTotal)));
  report.set("verified_at", verifiedAt);
  if (!f.artifacts.empty()) report.set("artifacts", artifactManifest(f.artifacts));

  // The snapshot id stands for the file read; a file that changed under the
  // run is not the one it copied, and the run must not be recorded as done.
  progress.show("快照 SHA-256…");
  if (std::string now = heldSourceSHA256(snapFile.get(), f.source).sha256; now != snapID)
    throw Error(cat("快照在运行期间被改动，完成未记录：sha256 由 ", digestPrefix(snapID), " 变为 ", digestPrefix(now)));
  progress.clear();

  std::string compact = toCompactJson(report);
  lock.check();
  db.execParams("UPDATE migration_control SET finished_at=$1, verified_at=$2, report=$3 WHERE migration_id=$4",
                {Value::text(nowISO()), Value::text(verifiedAt), Value::text(compact), Value::text(f.migrationID)});
  writeReport(report, f.out);
  progress.print(runSummary(summary, secondsSince(runStart), f.out));
}

}  // namespace ferrowain
