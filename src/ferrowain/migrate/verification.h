// The final proof: every table migrated in this run is read again on the
// target and must give the source's count and checksum of this run.
//
// All tables are read in one snapshot of the target, taken after every one
// of them is locked against writers (SHARE mode): a writer that got in first
// is waited for and then seen whole, a later one waits until the finish is
// recorded. The locks and the snapshot live in one REPEATABLE READ
// transaction on one connection; with several jobs that transaction exports
// its snapshot and the other connections scan in it. The finish is recorded
// inside the same transaction, so it commits only with the locks still held
// and only when every table matched.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ferrowain/migrate/table_migration.h"

namespace ferrowain::sql {
class PgConnection;
class PgPool;
}  // namespace ferrowain::sql

namespace ferrowain::migrate {

// Throws "表 %s 校验不符：…" for the first table (in the given order) that
// differs. recordFinish, when given, runs on the locking connection after
// every table matched and before the commit.
void verifyTables(sql::PgPool& db, const std::string& migrationID, const std::vector<TableEntry>& tables,
                  ProgressLine* line = nullptr, int jobs = 1,
                  const std::function<void(sql::PgConnection&)>& recordFinish = {});

}  // namespace ferrowain::migrate
