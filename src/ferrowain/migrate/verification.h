// The final proof: every table migrated in this run is read again on the
// target and must give the source's count and checksum of this run.
#pragma once

#include <string>
#include <vector>

#include "ferrowain/migrate/table_migration.h"

namespace ferrowain::sql {
class PgPool;
}

namespace ferrowain::migrate {

// Throws "表 %s 校验不符：…" for the first table that differs.
void verifyTables(sql::PgPool& db, const std::string& migrationID, const std::vector<TableEntry>& tables,
                  ProgressLine* line = nullptr);

}  // namespace ferrowain::migrate
