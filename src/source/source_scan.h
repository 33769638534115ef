// The source side of the proof: a table read in key order and chained row by
// row. SQLite orders texts byte by byte already, so no collation is named.
// With a form, every row is taken as the target columns hold it before it is
// chained (the copy chains its rows so), and a value the form refuses throws.
#pragma once

#include <string>
#include <vector>

#include "checksum/chain.h"
#include "sql/sqlite.h"

namespace ferrowain {

TableSum sourceScan(sql::SqliteDb& src, const std::string& table, const std::vector<std::string>& columns,
                    const std::vector<std::string>& keys, const BoolSet& bools, RowProgress* progress = nullptr,
                    const RowForm* form = nullptr);

}  // namespace ferrowain
