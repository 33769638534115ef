/*
 * Builds one table's description from two catalogue queries, columns first and then the primary
 * key, through a template so that a pool and a single connection run the same statements.
 */
#include "destination/table_catalogue.h"

#include "common/error.h"
#include "destination/column_catalogue.h"

namespace ferrowain::target {

namespace {

using sql::Value;

template <class Db>
TableCatalogue readCatalogue(Db& db, const std::string& table) {
  TableCatalogue t;
  t.name = table;
  {
    auto rows = db.query(cat("SELECT column_name, data_type, is_nullable, is_generated FROM (", kCurrentSchemaColumns,
                             ") AS columns WHERE table_name=$1 AND column_name<>'vec_pg' "
                             "ORDER BY column_name COLLATE \"C\""),
                         {Value::text(table)});
    std::vector<Value> row;
    // Any is_generated value but NEVER marks the column as generated, just as only the text NO
    // makes it notNull.
    while (rows->next(row))
      t.columns.push_back({row.at(0).s, row.at(1).s, row.at(2).s == "NO", row.at(3).s != "NEVER"});
  }
  // A missing table has no columns, and its name would not cast to regclass.
  if (t.columns.empty()) return t;
  // indkey holds the key's column numbers in key order, so sorting by position in it gives b, a
  // for PRIMARY KEY (b, a) even where a was created first.
  auto rows = db.query(
      "SELECT a.attname FROM pg_index i "
      "JOIN pg_attribute a ON a.attrelid=i.indrelid AND a.attnum=ANY(i.indkey) "
      "WHERE i.indisprimary AND i.indrelid=$1::regclass ORDER BY array_position(i.indkey::int2[], a.attnum)",
      {Value::text(table)});
  std::vector<Value> row;
  while (rows->next(row)) t.primaryKey.push_back(row.at(0).s);
  return t;
}

}  // namespace

TableCatalogue readTableCatalogue(sql::PgPool& db, const std::string& table) { return readCatalogue(db, table); }
TableCatalogue readTableCatalogue(sql::PgConnection& db, const std::string& table) {
  return readCatalogue(db, table);
}

}  // namespace ferrowain::target
