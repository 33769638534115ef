#include "ferrowain/inventory.h"

#include "common/digest.h"
#include "common/error.h"
#include "common/timestamp.h"
#include "ferrowain/commands.h"
#include "ferrowain/flags.h"
#include "ferrowain/manifest.h"
#include "ferrowain/report.h"
#include "source/source.h"

namespace ferrowain {

namespace {

std::string journalMode(sql::SqliteDb& db) {
  return withPrefix("journal_mode: ", [&] {
    sql::SqliteStmt st = db.prepare("PRAGMA journal_mode");
    if (!st.step()) throw Error("no rows in result set");
    return std::string(st.columnText(0));
  });
}

}  // namespace

Json inventoryReport(sql::SqliteDb& db, const std::string& source, const std::string& artifacts) {
  int64_t version = sourceSchemaVersion(db);
  std::string journal = journalMode(db);
  if (std::string failure = integrityFailure(db); !failure.empty()) throw Error(cat("integrity_check: ", failure));
  auto counts = sqliteTableCounts(db);
  FileDigest digest = fileSHA256(source);

  Json tableCounts = Json::map();
  for (const auto& [table, n] : counts) tableCounts.set(table, Json(static_cast<long long>(n)));
  Json report = Json::map();
  report.set("command", "inventory");
  report.set("source", source);
  report.set("source_sha256", digest.sha256);
  report.set("source_bytes", Json(static_cast<long long>(digest.bytes)));
  report.set("source_schema_version", Json(static_cast<long long>(version)));
  report.set("journal_mode", journal);
  report.set("integrity", "ok");
  report.set("table_counts", std::move(tableCounts));
  report.set("generated_at", nowISO());
  if (!artifacts.empty()) report.set("artifacts", artifactManifest(artifacts));
  return report;
}

void cmdInventory(const std::vector<std::string>& args) {
  FlagSet fs("inventory");
  fs.define("source", "SQLite 库路径（活跃库或冻结快照）");
  fs.define("artifacts", "工件对象目录（可选；盘点文件清单与哈希）");
  fs.define("out", "报告输出 JSON 路径（缺省打印到 stdout）");
  fs.require({"source"}, "--source 必填");
  fs.parse(args);
  const std::string& source = fs.get("source");
  refuseReportOverSource(fs.get("out"), source);
  sql::SqliteDb db = openSourceRO(source);
  Json report = inventoryReport(db, source, fs.get("artifacts"));
  writeReport(report, fs.get("out"));
}

}  // namespace ferrowain
