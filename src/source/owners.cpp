#include "source/owners.h"

#include <vector>

#include "sql/quote.h"

namespace ferrowain {

using sql::Value;

void forEachOwner(sql::SqliteDb& src, const std::string& table, const std::function<void(std::string)>& each) {
  sql::SqliteStmt owners =
      src.prepare("SELECT DISTINCT owner FROM " + sql::quoteName(table) + " WHERE owner<>'' AND owner<>'local'");
  std::vector<Value> row;
  while (owners.next(row)) each(row.at(0).kind == Value::Kind::Int ? std::to_string(row.at(0).i) : row.at(0).s);
}

}  // namespace ferrowain
