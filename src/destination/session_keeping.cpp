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
  // Held in a transaction, the second's server process cannot be handed to
  // the first in between; a pooler that hands out the most recently freed
  // one gives it the first's.
  second->exec("BEGIN");
  int64_t beside = backendPid(*second);
  int64_t after = before;
  if (beside != before) after = backendPid(*first);
  second->exec("ROLLBACK");
  return beside != before && after == before;
}

}  // namespace ferrowain::target
