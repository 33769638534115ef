/*
 * Builds a map from each referencing table to the set of tables it references; several constraints
 * between the same two tables fold into one entry, and tables without foreign keys have none.
 */
#include "destination/foreign_keys.h"

#include <vector>

namespace ferrowain::target {

std::map<std::string, std::set<std::string>> foreignKeyParents(sql::PgPool& db) {
  std::map<std::string, std::set<std::string>> out;
  auto rows = db.query(
      "SELECT child.relname, parent.relname FROM pg_constraint c "
      "JOIN pg_class child ON child.oid=c.conrelid JOIN pg_class parent ON parent.oid=c.confrelid "
      "WHERE c.contype='f' AND child.relnamespace=current_schema()::regnamespace");
  std::vector<sql::Value> row;
  while (rows->next(row)) out[row.at(0).s].insert(row.at(1).s);
  return out;
}

}  // namespace ferrowain::target
