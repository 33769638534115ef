// The migration's own bookkeeping in the target: one migration_control row per
// migration (its identity and, once finished, its report) and one
// migration_table_state row per table that is done. Other tools read these to
// follow a migration, so their shape is fixed.
#pragma once

#include <string>

namespace ferrowain::sql {
class PgPool;
}

namespace ferrowain::migrate {

// Both CREATE TABLE IF NOT EXISTS statements in one text, sent as one simple
// query; harmless to send on every run.
const std::string& controlTablesSql();

// Sends controlTablesSql(); errors pass up unchanged.
void createControlTables(sql::PgPool& db);

// Empties finished_at, verified_at and report of the migration's control row,
// which only a run that verifies sets again.
void clearFinish(sql::PgPool& db, const std::string& migrationID);

}  // namespace ferrowain::migrate
