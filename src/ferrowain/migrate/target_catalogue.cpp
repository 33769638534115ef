/*
 * Reads a table's shape from PostgreSQL's catalogue for the code that copies and scans it.
 * readTargetColumns fills a TargetTable in order: columns with their types, then the primary key,
 * then the text keys, which need both earlier results. The pool and single-connection overloads
 * share one template each. rowFormOf and scanTarget work from the finished TargetTable.
 */
#include "ferrowain/migrate/target_catalogue.h"

#include "common/error.h"
#include "sql/pg_pool.h"

namespace ferrowain::migrate {

using sql::Value;

namespace {

// Types whose order follows a collation. Byte order is what SQLite gives the
// source scan, so these keys are read with COLLATE "C" on the target.
bool collatable(const std::string& dataType) {
  // data_type carries no length, so a varchar(20) column arrives here as "character varying".
  return dataType == "text" || dataType == "character varying" || dataType == "character";
}

// The readers below run on a pool or on one connection (inside a
// transaction that must see the catalogue as of its snapshot).
template <class Db>
TargetTable readTargetColumns(Db& db, const std::string& table) {
  TargetTable t;
  std::set<std::string> textColumns;
  {
    auto rows = db.query(
        "SELECT column_name, data_type FROM information_schema.columns "
        "WHERE table_schema=current_schema() AND table_name=$1 AND is_generated='NEVER' "
        "AND column_name NOT IN ('vec_pg') ORDER BY column_name",
        {Value::text(table)});
    std::vector<Value> row;
    while (rows->next(row)) {
      // Both lists grow from the same row, so columns[i] and types[i] describe one column;
      // rowFormOf relies on that.
      t.columns.push_back(row.at(0).s);
      t.types.push_back(row.at(1).s);
      if (collatable(row.at(1).s)) textColumns.insert(row.at(0).s);
    }
  }
  // information_schema answers an unknown table with no rows, not an error. Checking here comes
  // before the ::regclass cast below, which would fail with the server's own message.
  if (t.columns.empty()) throw Error(cat("目标缺表 ", table, "（迁移器未建？）"));
  {
    auto rows = db.query(
        "SELECT a.attname FROM pg_index i "
        "JOIN pg_attribute a ON a.attrelid=i.indrelid AND a.attnum=ANY(i.indkey) "
        "WHERE i.indisprimary AND i.indrelid=$1::regclass",
        {Value::text(table)});
    std::vector<Value> row;
    while (rows->next(row)) t.keys.push_back(row.at(0).s);
  }
  // Without a primary key, every column orders the rows. For body (text) and n (integer), keys
  // becomes both and the loop below puts only body in textKeys.
  if (t.keys.empty()) t.keys = t.columns;
  for (const std::string& k : t.keys)
    if (textColumns.count(k)) t.textKeys.insert(k);
  return t;
}

template <class Db>
BoolSet readBoolColumns(Db& db, const std::string& table) {
  BoolSet bools;
  auto rows = db.query(
      "SELECT column_name FROM information_schema.columns "
      "WHERE table_schema=current_schema() AND table_name=$1 AND data_type='boolean'",
      {Value::text(table)});
  std::vector<Value> row;
  while (rows->next(row)) bools.insert(row.at(0).s);
  return bools;
}

}  // namespace

TargetTable targetColumns(sql::PgPool& db, const std::string& table) { return readTargetColumns(db, table); }
TargetTable targetColumns(sql::PgConnection& db, const std::string& table) { return readTargetColumns(db, table); }

BoolSet boolColumns(sql::PgPool& db, const std::string& table, const std::vector<std::string>&) {
  return readBoolColumns(db, table);
}
BoolSet boolColumns(sql::PgConnection& db, const std::string& table, const std::vector<std::string>&) {
  return readBoolColumns(db, table);
}

std::map<std::string, std::set<std::string>> foreignKeyParents(sql::PgPool& db) {
  std::map<std::string, std::set<std::string>> out;
  // Each constraint gives one row; the set merges several foreign keys to the same parent, and a
  // table without foreign keys gets no entry.
  auto rows = db.query(
      "SELECT child.relname, parent.relname FROM pg_constraint c "
      "JOIN pg_class child ON child.oid=c.conrelid JOIN pg_class parent ON parent.oid=c.confrelid "
      "WHERE c.contype='f' AND child.relnamespace=current_schema()::regnamespace");
  std::vector<Value> row;
  while (rows->next(row)) out[row.at(0).s].insert(row.at(1).s);
  return out;
}

RowForm rowFormOf(const TargetTable& t, const std::vector<std::string>& cols) {
  std::vector<std::string> types;
  for (const std::string& c : cols) {
    // Stays empty when the table lacks the column, so types keeps one entry for each of cols.
    std::string type;
    for (std::size_t i = 0; i < t.columns.size(); ++i)
      if (t.columns[i] == c) type = t.types[i];
    types.push_back(type);
  }
  return RowForm(cols, types, t.keys);
}

TableSum scanTarget(sql::PgPool& db, const std::string& table, const TargetTable& shape, const BoolSet& bools,
                    RowProgress* progress) {
  return targetScan(db, table, shape.columns, shape.keys, bools, shape.textKeys, progress);
}

}  // namespace ferrowain::migrate
