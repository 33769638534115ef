#include "ferrowain/migrate/owner_check.h"

#include "common/error.h"
#include "ferrowain/source.h"
#include "sql/pg_pool.h"
#include "sql/sqlite.h"

namespace ferrowain::migrate {

using sql::Value;

const std::vector<std::string>& ownerTables() {
  static const std::vector<std::string> tables = {"projects",  "conversations", "runs",
                                                  "artifacts", "knowledge",     "hitl_cards",
                                                  "profiles",  "activity_cards", "command_audit"};
  return tables;
}

void checkOwners(sql::PgPool& db, sql::SqliteDb& src) {
  for (const std::string& table : ownerTables()) {
    // A read error of the source stops the run here: it must not pass for a missing table.
    if (!sqliteHasTable(src, table)) continue;
    std::vector<std::string> unknown;
    {
      sql::SqliteStmt owners =
          src.prepare(cat("SELECT DISTINCT owner FROM \"", table, "\" WHERE owner<>'' AND owner<>'local'"));
      std::vector<Value> row;
      while (owners.next(row)) {
        if (db.queryInt("SELECT COUNT(*) FROM users WHERE owner=$1", {row.at(0)}) == 0)
          unknown.push_back(row.at(0).kind == Value::Kind::Int ? std::to_string(row.at(0).i) : row.at(0).s);
      }
    }
    if (unknown.empty()) continue;
    std::string list = "[";
    for (std::size_t i = 0; i < unknown.size(); ++i) list += (i ? " " : "") + unknown[i];
    list += "]";
    throw Error(cat("表 ", table, " 引用未知 owner（users 无此行）：", list, "——先在目标补建用户或修正归属，再迁移"));
  }
}

}  // namespace ferrowain::migrate
