#include "ferrowain/migrate/connection_budget.h"

#include <algorithm>

#include "common/error.h"
#include "common/messages.h"

namespace ferrowain::migrate {

int connectionsNeeded(int jobs, std::size_t tables) {
  // The migrate lock's connection is held from before the guard to the end.
  // One job: the table's transaction, or at the verification the locking
  // transaction and a short catalogue read beside it (the schema step's lock
  // and transaction fit in the same). Several: the copy's workers hold one
  // each, and at the verification the locking transaction and every reader,
  // each borrowing one more for its catalogue read, are open at once.
  int workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(jobs, 1)), tables));
  if (workers <= 1) return 3;
  return 2 + 2 * workers;
}

void reserveConnections(sql::PgPool& db, int jobs, std::size_t tables) {
  int needed = connectionsNeeded(jobs, tables);
  sql::PgPool::Reservation r = db.reserve(needed);
  if (r.failure)
    throw rewrapped(*r.failure, msg::fill(msg::kConnectionsShort, jobs, needed, r.open, r.failure->what())).asFinding();
}

}  // namespace ferrowain::migrate
