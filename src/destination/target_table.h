// What the target's catalogue says about one table, read once and used by the
// copy, the scans, the sequences and the verification alike: the columns to
// copy and checksum, the key columns that order both scans and the boolean
// columns. The target decides the shape: a column only the source has is
// never read. The read takes no lock on the table, so a table another session
// holds locked is waited for by the copy, where an operator sees it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "checksum/bool_rule.h"
#include "checksum/value_form.h"
#include "sql/pg_pool.h"

namespace ferrowain::target {

struct TargetTable {
  std::string name;
  // Copied columns in byte order of their names: no generated column and
  // never vec_pg (a column only the PostgreSQL schema has).
  std::vector<std::string> columns;
  // The catalogue's data_type of each column, side by side with columns.
  std::vector<std::string> types;
  // The primary key in its index's order, or every column when there is none.
  std::vector<std::string> keys;
  // Key columns of a text type; the target scan reads them in byte order.
  std::set<std::string> textKeys;
  // Copied columns of boolean type.
  BoolSet bools;
};

// Throws "目标缺表 <table>（迁移器未建？）" when the target has no copyable column.
TargetTable readTargetTable(sql::PgPool& db, const std::string& table);
// The same on one connection, inside whatever transaction it holds.
TargetTable readTargetTable(sql::PgConnection& db, const std::string& table);

// The form source values take in the table's columns, rows named by its key.
RowForm rowFormOf(const TargetTable& t);

}  // namespace ferrowain::target
