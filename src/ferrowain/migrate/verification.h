// The final proof: every table migrated in this run is read again on the
// target and must give the source's count and checksum of this run.
#pragma once

#include <vector>

#include "common/progress.h"
#include "ferrowain/migrate/table_migration.h"
#include "sql/pg_pool.h"

namespace ferrowain::migrate {

// Throws "表 <table> 校验不符：…" for the first table that differs.
void verifyTables(sql::PgPool& db, const std::vector<TableEntry>& tables, ProgressLine* line = nullptr);

}  // namespace ferrowain::migrate
