/*
 * Builds one scan statement from a table's columns and keys and feeds its binary row stream to
 * scanChecksum, which is given the same column list.
 */
#include "destination/target_scan.h"

#include <memory>

#include "sql/statements.h"

namespace ferrowain::target {

TableSum targetScan(sql::PgPool& db, const std::string& table, const std::vector<std::string>& columns,
                    const std::vector<std::string>& keys, const BoolSet& bools,
                    const std::set<std::string>& textKeys, RowProgress* progress) {
  std::unique_ptr<sql::RowStream> rows = db.queryBinary(sql::scanStatement(table, columns, keys, textKeys));
  return scanChecksum(*rows, columns, bools, progress);
}

TableSum targetScan(sql::PgPool& db, const TargetTable& t, RowProgress* progress) {
  return targetScan(db, t.name, t.columns, t.keys, t.bools, t.textKeys, progress);
}

// Only the rows are read on conn; the shape is asked of the pool. A table without a copyable
// column throws in readTargetTable, before conn has run anything.
TableSum targetScanOn(sql::PgPool& db, sql::PgConnection& conn, const std::string& table, RowProgress* progress) {
  TargetTable t = readTargetTable(db, table);
  std::unique_ptr<sql::RowStream> rows = conn.queryBinary(sql::scanStatement(t.name, t.columns, t.keys, t.textKeys));
  return scanChecksum(*rows, t.columns, t.bools, progress);
}

}  // namespace ferrowain::target
