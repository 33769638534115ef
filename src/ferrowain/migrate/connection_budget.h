// The connections a migrate run holds at once, opened before anything is
// written: a server (max_connections), a role or a database (CONNECTION
// LIMIT) that allows fewer refuses the run at its start instead of after the
// copy. plan makes the same check.
#pragma once

#include <cstddef>

#include "sql/pg_pool.h"

namespace ferrowain::migrate {

// The most connections a run with `jobs` over `tables` tables holds at once.
int connectionsNeeded(int jobs, std::size_t tables);

// Opens that many on db (the pool the run goes on with) and keeps them;
// throws the one line naming --jobs and the number when the target allows
// fewer.
void reserveConnections(sql::PgPool& db, int jobs, std::size_t tables);

}  // namespace ferrowain::migrate
