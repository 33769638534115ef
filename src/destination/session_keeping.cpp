#include "destination/session_keeping.h"

#include <vector>

namespace ferrowain::target {

namespace {

int64_t backendPid(sql::PgConnection& c) {
  std::vector<sql::Value> row;
  c.queryRow("SELECT pg_backend_pid()::bigint", {}, row);
  return row.at(0).i;
}

}  // namespace

bool sessionsKept(sql::PgPool& db) {
  sql::PgPool::Lease first = db.acquire();
  int64_t before = backendPid(*first);
  sql::PgPool::Lease second = db.acquire();
  // No transaction is opened: a pooler in statement mode refuses one. A
  // pooler that hands out the most recently freed server process gives the
  // second connection the first's; one that goes round gives the first
  // another one next time.
  int64_t beside = backendPid(*second);
  if (beside == before) return false;
  return backendPid(*first) == before && backendPid(*second) == beside;
}

}  // namespace ferrowain::target
