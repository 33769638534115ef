// The final proof: every table migrated in this run is read again on the
// target and must give the source's count and checksum of this run. All
// tables are read in one locked snapshot of the target (destination/locked_snapshot.h);
// the finish is recorded inside the same transaction, so it commits only with
// the locks still held and only when every table matched.
#pragma once

#include <functional>
#include <vector>

#include "common/progress.h"
#include "ferrowain/migrate/table_migration.h"
#include "sql/pg_pool.h"

namespace ferrowain::migrate {

// Throws "表 <table> 校验不符：…" for the first table (in the given order) that
// differs. recordFinish, when given, runs on the locking connection after
// every table matched and before the commit. beforeMismatch, when given, runs
// before a difference is reported and may throw a cause of its own (a
// snapshot that changed under the run differs for that reason, not the
// target's).
void verifyTables(sql::PgPool& db, const std::vector<TableEntry>& tables, ProgressLine* line = nullptr, int jobs = 1,
                  const std::function<void(sql::PgConnection&)>& recordFinish = {},
                  const std::function<void()>& beforeMismatch = {});

}  // namespace ferrowain::migrate
