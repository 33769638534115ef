// The inventory command: a JSON report on one SQLite database, live or
// frozen, taken without changing it.
#pragma once

#include <string>

#include "common/json.h"
#include "sql/sqlite.h"

namespace ferrowain {

// Builds the report (schema version, journal mode, integrity, table counts,
// file hash, time, optional artifact manifest) in that order; the first
// failure ends it and no report is produced. Writes nothing.
Json inventoryReport(sql::SqliteDb& db, const std::string& source, const std::string& artifacts);

}  // namespace ferrowain
