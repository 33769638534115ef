#include "destination/target_table.h"

#include "common/error.h"
#include "common/messages.h"
#include "destination/table_catalogue.h"

namespace ferrowain::target {

namespace {

// Types whose order follows a collation. Byte order is what SQLite gives the
// source scan, so these keys are read with COLLATE "C" on the target.
bool collatable(const std::string& dataType) {
  return dataType == "text" || dataType == "character varying" || dataType == "character";
}

// The copy's view of the catalogue: generated columns are left to the
// server, and a table without a primary key is ordered by every column.
TargetTable fromCatalogue(const TableCatalogue& c) {
  TargetTable t;
  t.name = c.name;
  std::set<std::string> textColumns;
  for (const CatalogueColumn& col : c.columns) {
    if (col.generated) continue;
    t.columns.push_back(col.name);
    t.types.push_back(col.type);
    if (collatable(col.type)) textColumns.insert(col.name);
    if (col.type == "boolean") t.bools.insert(col.name);
  }
  if (t.columns.empty()) throw Error::finding(msg::fill(msg::kTargetTableMissing, c.name));
  t.keys = c.primaryKey.empty() ? t.columns : c.primaryKey;
  for (const std::string& k : t.keys)
    if (textColumns.count(k)) t.textKeys.insert(k);
  return t;
}

}  // namespace

TargetTable readTargetTable(sql::PgPool& db, const std::string& table) {
  return fromCatalogue(readTableCatalogue(db, table));
}
TargetTable readTargetTable(sql::PgConnection& db, const std::string& table) {
  return fromCatalogue(readTableCatalogue(db, table));
}

RowForm rowFormOf(const TargetTable& t) { return RowForm(t.columns, t.types, t.keys); }

}  // namespace ferrowain::target
