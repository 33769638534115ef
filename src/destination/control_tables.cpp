/*
 * Creates, reads and writes the two bookkeeping tables of a migration. create() has to come before
 * the other calls, which query the tables without checking that they exist. A run's control row is
 * inserted once, its finish can be cleared and is set again by recordFinished, and each table's
 * row is replaced whenever the table is recorded as done. All go through the pool except
 * recordFinished, which writes on the caller's connection so that it shares that transaction.
 */
#include "destination/control_tables.h"

#include <vector>

#include "common/timestamp.h"

namespace ferrowain::target {

using sql::Value;

namespace {
// The one state a table's row holds; other tools read it, so it stays this word.
constexpr std::string_view kDoneState = "done";
}  // namespace

const std::string& ControlTables::createStatement() {
  // The primary keys are what the ON CONFLICT clauses of insertMigration and recordTableDone rely
  // on. IF NOT EXISTS leaves an existing table as it is, so a column added here would not reach a
  // target that already has the tables.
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

// Sent without parameters because the text holds two statements, and PostgreSQL accepts only one
// in a parameterised query.
void ControlTables::create() { db_.exec(createStatement()); }

int64_t ControlTables::otherMigrations(const std::string& migrationID) {
  return db_.queryInt("SELECT COUNT(*) FROM migration_control WHERE migration_id<>$1", {Value::text(migrationID)});
}

// An empty optional means the migration has no control row yet, which is different from a row
// holding some other snapshot's id.
std::optional<std::string> ControlTables::recordedSnapshot(const std::string& migrationID) {
  std::vector<Value> row;
  if (!db_.queryRow("SELECT source_snapshot_id FROM migration_control WHERE migration_id=$1",
                    {Value::text(migrationID)}, row))
    return std::nullopt;
  return row.at(0).s;
}

void ControlTables::insertMigration(const std::string& migrationID, const std::string& snapID, int64_t srcVersion) {
  // DO NOTHING keeps the first run's values: if the row names snapshot A and a later run passes B,
  // A and the original started_at stay, and recordedSnapshot still returns A.
  db_.execParams(
      "INSERT INTO migration_control (migration_id, source_snapshot_id, source_schema_version, started_at) "
      "VALUES ($1,$2,$3,$4) ON CONFLICT(migration_id) DO NOTHING",
      {Value::text(migrationID), Value::text(snapID), Value::integer(srcVersion), Value::text(nowISO())});
}

void ControlTables::clearFinish(const std::string& migrationID) {
  db_.execParams("UPDATE migration_control SET finished_at=NULL, verified_at=NULL, report=NULL WHERE migration_id=$1",
                 {Value::text(migrationID)});
}

void ControlTables::recordFinished(sql::PgConnection& conn, const std::string& migrationID,
                                   const std::string& verifiedAt, const std::string& report) {
  // The two times differ in origin: finished_at is taken here, while verified_at is the caller's.
  // Being an UPDATE, it needs the row insertMigration made.
  conn.execParams("UPDATE migration_control SET finished_at=$1, verified_at=$2, report=$3 WHERE migration_id=$4",
                 {Value::text(nowISO()), Value::text(verifiedAt), Value::text(report), Value::text(migrationID)});
}

TableState ControlTables::tableState(const std::string& migrationID, const std::string& table) {
  // Without a row the defaults are returned: not done, both counts 0 and an empty checksum.
  TableState s;
  std::vector<Value> row;
  if (db_.queryRow("SELECT state, source_count, target_count, checksum FROM migration_table_state "
                   "WHERE migration_id=$1 AND table_name=$2",
                   {Value::text(migrationID), Value::text(table)}, row)) {
    // The figures are filled in whatever the state says, so callers must look at done before using
    // them.
    s.done = row.at(0).s == kDoneState;
    s.sourceCount = row.at(1).i;
    s.targetCount = row.at(2).i;
    s.checksum = row.at(3).s;
  }
  return s;
}

void ControlTables::recordTableDone(const std::string& migrationID, const std::string& table, int64_t sourceCount,
                                    int64_t targetCount, const std::string& checksum) {
  // Replaces the whole record on a repeat, so counts, checksum and time always come from the same
  // call.
  db_.execParams(
      "INSERT INTO migration_table_state (migration_id, table_name, source_count, target_count, checksum, state, "
      "finished_at) VALUES ($1,$2,$3,$4,$5,$6,$7) "
      "ON CONFLICT(migration_id, table_name) DO UPDATE SET source_count=excluded.source_count, "
      "target_count=excluded.target_count, checksum=excluded.checksum, state=excluded.state, "
      "finished_at=excluded.finished_at",
      {Value::text(migrationID), Value::text(table), Value::integer(sourceCount), Value::integer(targetCount),
       Value::text(checksum), Value::text(kDoneState), Value::text(nowISO())});
}

}  // namespace ferrowain::target
