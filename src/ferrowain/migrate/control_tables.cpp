/*
 * Creates the two bookkeeping tables and resets one migration's finish; the reset's UPDATE needs
 * migration_control to exist already.
 */
#include "ferrowain/migrate/control_tables.h"

#include "sql/pg_pool.h"

namespace ferrowain::migrate {

const std::string& controlTablesSql() {
  // IF NOT EXISTS leaves an existing table as it stands, so a column added here does not reach a
  // target that already has it.
  static const std::string text =
      "\n"
      "CREATE TABLE IF NOT EXISTS migration_control (\n"
      "\tmigration_id TEXT PRIMARY KEY,\n"
      "\tsource_snapshot_id TEXT NOT NULL,\n"
      "\tsource_schema_version INTEGER NOT NULL,\n"
      "\tstarted_at TEXT NOT NULL,\n"
      "\tfinished_at TEXT,\n"
      "\tverified_at TEXT,\n"
      "\treport TEXT\n"
      ");\n"
      "CREATE TABLE IF NOT EXISTS migration_table_state (\n"
      "\tmigration_id TEXT NOT NULL,\n"
      "\ttable_name TEXT NOT NULL,\n"
      "\tsource_count INTEGER NOT NULL,\n"
      "\ttarget_count INTEGER NOT NULL,\n"
      "\tchecksum TEXT NOT NULL,\n"
      "\tstate TEXT NOT NULL,\n"
      "\tfinished_at TEXT,\n"
      "\tPRIMARY KEY (migration_id, table_name)\n"
      ");\n";
  return text;
}

// PostgreSQL runs a multi-statement simple query as one implicit transaction, so a failure in the
// second CREATE undoes the first.
void createControlTables(sql::PgPool& db) { db.exec(controlTablesSql()); }

void clearFinish(sql::PgPool& db, const std::string& migrationID) {
  // An id without a row updates nothing and raises no error.
  db.execParams("UPDATE migration_control SET finished_at=NULL, verified_at=NULL, report=NULL WHERE migration_id=$1",
                {sql::Value::text(migrationID)});
}

}  // namespace ferrowain::migrate
