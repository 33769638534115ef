// The columns a source table declares, as SQLite's catalogue lists them.
#pragma once

#include <string>
#include <vector>

#include "sql/sqlite.h"

namespace ferrowain {

// Column names of one table in declaration order (generated and hidden
// columns left out: SQLite computes them, nothing is stored to copy). Empty
// for a table the source lacks.
std::vector<std::string> sqliteColumns(sql::SqliteDb& db, const std::string& table);

}  // namespace ferrowain
