#include "destination/target_table.h"

#include "common/error.h"
#include "common/messages.h"

namespace ferrowain::target {

using sql::Value;

namespace {

// Types whose order follows a collation. Byte order is what SQLite gives the
// source scan, so these keys are read with COLLATE "C" on the target.
bool collatable(const std::string& dataType) {
  return dataType == "text" || dataType == "character varying" || dataType == "character";
}

// The readers run on a pool or on one connection (inside a transaction that
// must see the catalogue as of its snapshot).
template <class Db>
void readColumns(Db& db, TargetTable& t, std::set<std::string>& textColumns) {
  auto rows = db.query(
      "SELECT column_name, data_type FROM information_schema.columns "
      "WHERE table_schema=current_schema() AND table_name=$1 AND is_generated='NEVER' "
      "AND column_name NOT IN ('vec_pg') ORDER BY column_name",
      {Value::text(t.name)});
  std::vector<Value> row;
  while (rows->next(row)) {
    t.columns.push_back(row.at(0).s);
    t.types.push_back(row.at(1).s);
    if (collatable(row.at(1).s)) textColumns.insert(row.at(0).s);
    if (row.at(1).s == "boolean") t.bools.insert(row.at(0).s);
  }
}

template <class Db>
void readKeys(Db& db, TargetTable& t) {
  auto rows = db.query(
      "SELECT a.attname FROM pg_index i "
      "JOIN pg_attribute a ON a.attrelid=i.indrelid AND a.attnum=ANY(i.indkey) "
      "WHERE i.indisprimary AND i.indrelid=$1::regclass",
      {Value::text(t.name)});
  std::vector<Value> row;
  while (rows->next(row)) t.keys.push_back(row.at(0).s);
}

template <class Db>
TargetTable readTable(Db& db, const std::string& table) {
  TargetTable t;
  t.name = table;
  std::set<std::string> textColumns;
  readColumns(db, t, textColumns);
  if (t.columns.empty()) throw Error(msg::fill(msg::kTargetTableMissing, table));
  readKeys(db, t);
  if (t.keys.empty()) t.keys = t.columns;
  for (const std::string& k : t.keys)
    if (textColumns.count(k)) t.textKeys.insert(k);
  return t;
}

}  // namespace

TargetTable readTargetTable(sql::PgPool& db, const std::string& table) { return readTable(db, table); }
TargetTable readTargetTable(sql::PgConnection& db, const std::string& table) { return readTable(db, table); }

RowForm rowFormOf(const TargetTable& t) { return RowForm(t.columns, t.types, t.keys); }

}  // namespace ferrowain::target
