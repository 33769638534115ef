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

namespace {

// Owners are looked up in the target in chunks, one statement per chunk
// instead of one round trip per owner; the chunk bounds what is held.
constexpr std::size_t kOwnerChunk = 1000;

// The owners of the chunk that no user has, in the chunk's order.
void collectUnknown(sql::PgPool& db, const std::vector<std::string>& owners, std::vector<std::string>& unknown) {
  if (owners.empty()) return;
  std::string array = "{";
  for (std::size_t i = 0; i < owners.size(); ++i) {
    if (i) array += ',';
    array += '"';
    for (char c : owners[i]) {
      if (c == '"' || c == '\\') array += '\\';
      array += c;
    }
    array += '"';
  }
  array += '}';
  auto rows = db.query(
      "SELECT u.o FROM unnest($1::text[]) WITH ORDINALITY AS u(o, n) "
      "WHERE NOT EXISTS (SELECT 1 FROM users WHERE owner=u.o) ORDER BY u.n",
      {Value::text(array)});
  std::vector<Value> row;
  while (rows->next(row)) unknown.push_back(row.at(0).s);
}

Error unknownOwners(const std::string& table, const std::vector<std::string>& unknown) {
  std::string list = "[";
  for (std::size_t i = 0; i < unknown.size(); ++i) list += (i ? " " : "") + unknown[i];
  list += "]";
  return Error(cat("表 ", table, " 引用未知 owner（users 无此行）：", list, "——先在目标补建用户或修正归属，再迁移"));
}

}  // namespace

void checkOwners(sql::PgPool& db, sql::SqliteDb& src) {
  for (const std::string& table : ownerTables()) {
    // A read error of the source stops the run here: it must not pass for a missing table.
    if (!sqliteHasTable(src, table)) continue;
    std::vector<std::string> unknown;
    {
      sql::SqliteStmt owners =
          src.prepare(cat("SELECT DISTINCT owner FROM \"", table, "\" WHERE owner<>'' AND owner<>'local'"));
      std::vector<Value> row;
      std::vector<std::string> chunk;
      while (owners.next(row)) {
        chunk.push_back(row.at(0).kind == Value::Kind::Int ? std::to_string(row.at(0).i) : row.at(0).s);
        if (chunk.size() == kOwnerChunk) {
          collectUnknown(db, chunk, unknown);
          chunk.clear();
        }
      }
      collectUnknown(db, chunk, unknown);
    }
    if (!unknown.empty()) throw unknownOwners(table, unknown);
  }
}

void checkSourceOwners(sql::SqliteDb& src) {
  // Without a users table the copy leaves the target's users empty.
  bool users = sqliteHasTable(src, "users");
  for (const std::string& table : ownerTables()) {
    if (!sqliteHasTable(src, table)) continue;
    // Compared as texts, as the target compares them once the values are
    // in its text columns.
    std::string sql = cat("SELECT DISTINCT owner FROM \"", table, "\" AS t WHERE owner<>'' AND owner<>'local'");
    if (users) sql += " AND NOT EXISTS (SELECT 1 FROM users u WHERE CAST(u.owner AS TEXT)=CAST(t.owner AS TEXT))";
    sql::SqliteStmt owners = src.prepare(sql);
    std::vector<std::string> unknown;
    std::vector<Value> row;
    while (owners.next(row))
      unknown.push_back(row.at(0).kind == Value::Kind::Int ? std::to_string(row.at(0).i) : row.at(0).s);
    if (!unknown.empty()) throw unknownOwners(table, unknown);
  }
}

}  // namespace ferrowain::migrate
