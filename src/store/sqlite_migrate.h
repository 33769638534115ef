// The schema migration run on a SQLite database, with the "sqlite"
// statement lists of the registry: no lock, a write transaction begun with
// BEGIN IMMEDIATE (so a busy database shows at the begin, where the run
// retries), everything in that one transaction.
#pragma once

#include "sql/sqlite.h"
#include "store/migration_runner.h"

namespace ferrowain::store {

void migrateSqlite(sql::SqliteDb& db, const std::vector<Migration>& registry = migrations(),
                   const Sleeper& sleep = sleepFor);

}  // namespace ferrowain::store
