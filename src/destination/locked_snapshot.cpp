/*
 * Opens a transaction that holds SHARE locks on the given tables, keeping writers out while it
 * lasts and still letting others read.
 */
#include "destination/locked_snapshot.h"

#include "sql/quote.h"

namespace ferrowain::target {

std::string shareLockStatement(const std::vector<std::string>& tables) {
  std::string names;
  for (const std::string& t : tables) {
    if (!names.empty()) names += ", ";
    names += sql::quoteName(t);
  }
  return "LOCK TABLE " + names + " IN SHARE MODE";
}

LockedSnapshot::LockedSnapshot(sql::PgPool& db, const std::vector<std::string>& tables) : tx_(db) {
  // Must come before any query, or PostgreSQL refuses the change. The locks follow because LOCK
  // TABLE takes no snapshot: the first read afterwards fixes it, with writers already held off.
  tx_.conn().exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
  // An empty list is skipped, as LOCK TABLE without a name is a syntax error.
  if (!tables.empty()) tx_.conn().exec(shareLockStatement(tables));
}

}  // namespace ferrowain::target
