// What the target's catalogue says about one table of the current schema,
// read in one place and in one order that depends on neither the database's
// collation nor a plan: columns in byte order of their names (COLLATE "C"),
// the primary key in its index's order. Checksums are stored and compared
// across runs, so the order of their columns and of the scan's key must stay
// the same whatever the server's locale or release. The copy's table
// (target_table.h) and the shape check (target_shape.h) are views of it.
#pragma once

#include <string>
#include <vector>

#include "sql/pg_connection.h"
#include "sql/pg_pool.h"

namespace ferrowain::target {

struct CatalogueColumn {
  std::string name;
  std::string type;  // information_schema's data_type text
  bool notNull = false;
  bool generated = false;
};

struct TableCatalogue {
  std::string name;
  // Every column but vec_pg (a column only the PostgreSQL schema has); none
  // when the table does not exist.
  std::vector<CatalogueColumn> columns;
  std::vector<std::string> primaryKey;  // empty without one
};

TableCatalogue readTableCatalogue(sql::PgPool& db, const std::string& table);
// The same on one connection, inside whatever transaction it holds.
TableCatalogue readTableCatalogue(sql::PgConnection& db, const std::string& table);

}  // namespace ferrowain::target
