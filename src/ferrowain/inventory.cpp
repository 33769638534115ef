/*
 * Gathers facts about one SQLite database into a JSON report built in memory. The command parses
 * its flags, opens the source read-only and passes both the handle and the path on: the handle
 * answers the queries, the path serves the file hash and the header check. Writing comes last, so
 * a check that throws leaves no report.
 */
#include "ferrowain/inventory.h"

#include "common/digest.h"
#include "common/error.h"
#include "common/messages.h"
#include "common/timestamp.h"
#include "ferrowain/commands.h"
#include "ferrowain/flags.h"
#include "ferrowain/manifest.h"
#include "ferrowain/report.h"
#include "source/source.h"

namespace ferrowain {

namespace {

std::string journalMode(sql::SqliteDb& db, const std::string& path) {
  std::string mode = withPrefix(msg::kJournalModePrefix.text, [&] {
    sql::SqliteStmt st = db.prepare("PRAGMA journal_mode");
    if (!st.step()) throw Error(msg::fill(msg::kNoRows));
    return std::string(st.columnText(0));
  });
  return mode != "wal" && headerSaysWal(path) ? "wal" : mode;
}

}  // namespace

Json inventoryReport(sql::SqliteDb& db, const std::string& source, const std::string& artifacts) {
  int64_t version = sourceSchemaVersion(db);
  std::string journal = journalMode(db, source);
  // An empty text means the check passed, so the fixed "ok" below is reached only then.
  if (std::string failure = integrityFailure(db); !failure.empty()) throw Error(cat(msg::kIntegrityCheckPrefix.text, failure));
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
  fs.define("source", msg::kHelpInventorySource.text);
  fs.define("artifacts", msg::kHelpInventoryArtifacts.text);
  fs.define("out", msg::kHelpOut.text);
  fs.require({"source"}, msg::kRequiredSource.text);
  fs.parse(args);
  const std::string& source = fs.get("source");
  // Comes before any work, because a report written to the source's own path would overwrite the
  // database.
  refuseReportOverSource(fs.get("out"), source);
  sql::SqliteDb db = openSourceRO(source);
  Json report = inventoryReport(db, source, fs.get("artifacts"));
  writeReport(report, fs.get("out"), reportModeFor(source));
}

}  // namespace ferrowain
