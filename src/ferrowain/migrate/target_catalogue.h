// What the target's catalogue says about one table: the columns to copy and
// checksum, the key columns that order both scans, and the boolean columns.
// The target decides the shape: a column only the source has is never read.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "checksum/value_form.h"
#include "ferrowain/checksum.h"

namespace ferrowain::sql {
class PgConnection;
class PgPool;
}  // namespace ferrowain::sql

namespace ferrowain::migrate {

struct TargetTable {
  // Copied columns in name order: no generated column and never vec_pg (a
  // column only the PostgreSQL schema has).
  std::vector<std::string> columns;
  // The catalogue's data_type of each column, side by side with columns.
  std::vector<std::string> types;
  // The primary key as the catalogue returns it, or every column when there is none.
  std::vector<std::string> keys;
  // Key columns of a text type; the target scan reads them in byte order.
  std::set<std::string> textKeys;
};

// Throws "目标缺表 %s（迁移器未建？）" when the target has no copyable column.
TargetTable targetColumns(sql::PgPool& db, const std::string& table);
// The same on one connection, inside whatever transaction it holds.
TargetTable targetColumns(sql::PgConnection& db, const std::string& table);

// The columns of boolean type (the column list plays no part).
BoolSet boolColumns(sql::PgPool& db, const std::string& table, const std::vector<std::string>& cols);
BoolSet boolColumns(sql::PgConnection& db, const std::string& table, const std::vector<std::string>& cols);

// For every table of the current schema that references another by foreign
// key, the tables it references (itself included where it does).
std::map<std::string, std::set<std::string>> foreignKeyParents(sql::PgPool& db);

// The form source values take in the given columns of the table (any subset
// of its columns; a name it lacks takes values as they are), rows named by
// the table's key.
RowForm rowFormOf(const TargetTable& t, const std::vector<std::string>& cols);

// targetScan over the table's shape as targetColumns gives it.
TableSum scanTarget(sql::PgPool& db, const std::string& table, const TargetTable& shape, const BoolSet& bools,
                    RowProgress* progress = nullptr);

}  // namespace ferrowain::migrate
