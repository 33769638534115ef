// Whether the connections reach a server session each and keep it: a pooler
// in transaction or statement mode hands each transaction to whichever
// server session is free, so a session's lock, settings and prepared
// statements go with it to other clients. Read without writing anything.
#pragma once

#include "sql/pg_pool.h"

namespace ferrowain::target {

// Two of the pool's connections at once: the first asks its server
// process's pid, the second opens a transaction and asks its own, then the
// first asks again. A session kept gives the first the same pid twice and
// the second another one. False when they share a server process or the
// first one's changed.
bool sessionsKept(sql::PgPool& db);

}  // namespace ferrowain::target
