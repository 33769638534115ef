#include "source/owners.h"

#include <vector>

#include "source/source.h"
#include "sql/quote.h"

namespace ferrowain {

using sql::Value;

void forEachOwner(sql::SqliteDb& src, const std::string& table, const std::function<void(std::string)>& each) {
  sql::SqliteStmt owners =
      src.prepare("SELECT DISTINCT owner FROM " + sql::quoteName(table) + " WHERE owner<>'' AND owner<>'local'");
  std::vector<Value> row;
  while (owners.next(row)) each(row.at(0).kind == Value::Kind::Int ? std::to_string(row.at(0).i) : row.at(0).s);
}

std::vector<std::string> ownersWithoutUser(sql::SqliteDb& src, const std::string& table) {
  std::string sql = "SELECT owner FROM (SELECT DISTINCT owner FROM " + sql::quoteName(table) +
                    " WHERE owner<>'' AND owner<>'local') AS t";
  // Without a users table the copy leaves the target's users empty.
  // Each distinct owner is looked up once, through users' index on owner
  // (a CAST on the column hides the index, and the whole of users would be
  // read for every row); only an owner not found that way, say an integer
  // user stored without a type, is compared with every user as a text.
  if (sqliteHasTable(src, "users"))
    sql +=
        " WHERE NOT EXISTS (SELECT 1 FROM users u WHERE u.owner=CAST(t.owner AS TEXT)"
        " AND CAST(u.owner AS TEXT)=CAST(t.owner AS TEXT))"
        " AND NOT EXISTS (SELECT 1 FROM users u WHERE CAST(u.owner AS TEXT)=CAST(t.owner AS TEXT))";
  sql::SqliteStmt owners = src.prepare(sql);
  std::vector<std::string> out;
  std::vector<Value> row;
  while (owners.next(row)) out.push_back(row.at(0).kind == Value::Kind::Int ? std::to_string(row.at(0).i) : row.at(0).s);
  return out;
}

}  // namespace ferrowain
