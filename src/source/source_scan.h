// The source side of the proof: a table read in key order and chained row by
// row. SQLite orders texts byte by byte already, so no collation is named.
#pragma once

#include <string>
#include <vector>

#include "checksum/chain.h"
#include "sql/sqlite.h"

namespace ferrowain {

TableSum sourceScan(sql::SqliteDb& src, const std::string& table, const std::vector<std::string>& columns,
                    const std::vector<std::string>& keys, const BoolSet& bools, RowProgress* progress = nullptr);

}  // namespace ferrowain
