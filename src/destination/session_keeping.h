// Whether the connections reach a server session each and keep it: a pooler
// in transaction or statement mode hands each transaction to whichever
// server session is free, so a session's lock, settings and prepared
// statements go with it to other clients. Read without writing anything.
#pragma once

#include "sql/pg_pool.h"

namespace ferrowain::target {

// Two of the pool's connections at once, each asking its server process's
// pid twice, in turns. Sessions kept give each the same pid both times and
// the two different ones; false otherwise.
bool sessionsKept(sql::PgPool& db);

}  // namespace ferrowain::target
