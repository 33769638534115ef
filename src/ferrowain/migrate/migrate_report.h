// The report of one migrate run, filled in as the run goes: what was read
// and when it started, then the tables, then the verification's time and
// the artifacts' manifest. Its compact form is stored with the finish in the
// target; the same report is written to --out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "ferrowain/migrate/table_migration.h"

namespace ferrowain::migrate {

class MigrateReport {
 public:
  MigrateReport(const std::string& migrationID, const std::string& snapshotID, int64_t schemaVersion,
                const std::string& startedAt);

  // Every table in copy order, and the rows of all.
  void setTables(const std::vector<TableEntry>& entries);
  // artifacts: the manifest, or a null Json when the run names none.
  void setVerified(const std::string& verifiedAt, Json artifacts);

  const Json& json() const { return report_; }

 private:
  Json report_;
};

}  // namespace ferrowain::migrate
