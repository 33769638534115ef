// The target side of the proof: a table read in key order and chained row by
// row. Text keys are read in byte order, whatever the column's collation, so
// the rows arrive in the order the source scan gives them.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "checksum/chain.h"
#include "sql/pg_pool.h"
#include "destination/target_table.h"

namespace ferrowain::target {

TableSum targetScan(sql::PgPool& db, const std::string& table, const std::vector<std::string>& columns,
                    const std::vector<std::string>& keys, const BoolSet& bools,
                    const std::set<std::string>& textKeys, RowProgress* progress = nullptr);

// The same over the table's shape as the catalogue gives it.
TableSum targetScan(sql::PgPool& db, const TargetTable& t, RowProgress* progress = nullptr);

// A table read on conn, in whatever snapshot its transaction holds; the
// shape is read anew through db, since the catalogue may have changed since
// the copy.
TableSum targetScanOn(sql::PgPool& db, sql::PgConnection& conn, const std::string& table,
                      RowProgress* progress = nullptr);

}  // namespace ferrowain::target
