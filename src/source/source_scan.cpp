/*
 * Prepares a scan statement from the table, columns and keys, then hands it to chainRows, which
 * pulls rows through nextView and returns their TableSum.
 */
#include "source/source_scan.h"

#include "sql/statements.h"

namespace ferrowain {

TableSum sourceScan(sql::SqliteDb& src, const std::string& table, const std::vector<std::string>& columns,
                    const std::vector<std::string>& keys, const BoolSet& bools, RowProgress* progress,
                    const RowForm* form) {
  sql::SqliteStmt rows = src.prepare(sql::scanStatement(table, columns, keys));
  return chainRows(rows, &sql::SqliteStmt::nextView, columns, bools, progress, form);
}

}  // namespace ferrowain
