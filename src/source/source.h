// Read-only access to a SQLite source database and its fingerprints.
//
// openSourceRO checks that the path exists before SQLite sees it (so a
// mistyped path is never created as an empty database) and opens it with
// query_only on, so SQLite refuses every statement that would write.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sql/sqlite.h"

namespace ferrowain {

// The 39 tables the tool knows, in the order migrate copies them. These
// names are the only table names ever spliced into statement texts.
const std::vector<std::string>& copyOrder();

// Errors: "source <path>: <cause>" for a missing or unreachable path, a
// directory, a pipe, socket or device, or a file that is not a SQLite database.
sql::SqliteDb openSourceRO(const std::string& path);

// The largest version in schema_migrations (0 when it is empty). A file
// without that table is not a database of the backend:
// "源库缺 schema_migrations（不是本工具管理的库）：<cause>".
int64_t sourceSchemaVersion(sql::SqliteDb& db);

// Row count of one table of copyOrder; errors pass up unchanged.
int64_t sourceRowCount(sql::SqliteDb& db, const std::string& table);

// Row count of every copyOrder table that exists, in copyOrder order. A
// missing table is left out; any other error is "count <table>: <cause>".
std::vector<std::pair<std::string, int64_t>> sqliteTableCounts(sql::SqliteDb& db);

// Whether a table (not a view, index or trigger) of exactly that name exists.
// A failed lookup is thrown, never taken for "no such table".
bool sqliteHasTable(sql::SqliteDb& db, const std::string& name);

// Runs PRAGMA integrity_check and reads the first row's text. Returns "" when
// that text is exactly "ok"; otherwise "<error> (<quoted text>)", the error
// being "<nil>" when the reading itself succeeded.
std::string integrityFailure(sql::SqliteDb& db);

}  // namespace ferrowain
