/*
 * Builds one JSON map in stages, from the run's identity through the tables to the verification,
 * so json() read early lacks the later keys.
 */
#include "ferrowain/migrate/migrate_report.h"

#include <utility>

namespace ferrowain::migrate {

MigrateReport::MigrateReport(const std::string& migrationID, const std::string& snapshotID, int64_t schemaVersion,
                             const std::string& startedAt)
    : report_(Json::map()) {
  report_.set("command", "migrate");
  report_.set("migration_id", migrationID);
  report_.set("source_snapshot_id", snapshotID);
  report_.set("source_schema_version", Json(static_cast<long long>(schemaVersion)));
  report_.set("started_at", startedAt);
}

void MigrateReport::setTables(const std::vector<TableEntry>& entries) {
  Json tables = Json::list();
  // Summed from each entry's sourceCount: counts of 3 and 4 give 7, and no entries give 0 beside
  // an empty list.
  int64_t rowsTotal = 0;
  for (const TableEntry& e : entries) {
    tables.push(e.toJson());
    rowsTotal += e.sourceCount;
  }
  report_.set("tables", std::move(tables));
  report_.set("rows_total", Json(static_cast<long long>(rowsTotal)));
}

void MigrateReport::setVerified(const std::string& verifiedAt, Json artifacts) {
  report_.set("verified_at", verifiedAt);
  // A null manifest leaves the key out instead of storing null, so readers must allow for its
  // absence.
  if (artifacts.kind() != Json::Kind::Null) report_.set("artifacts", std::move(artifacts));
}

}  // namespace ferrowain::migrate
