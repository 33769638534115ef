/*
 * Keeps the history of catch-ups in migration_catchup and carries their results into the control
 * tables. The lookups run on the pool and answer nullopt when the table or the row is absent,
 * while the record functions write on the connection they are given, so their rows commit or roll
 * back with the caller's transaction. A pair of snapshots is first written as 'applied' by
 * recordApplied and turned to 'verified' by recordVerified; in between, unverified() finds it and
 * controlRow() reports the migration as not verified.
 */
#include "destination/catchup_records.h"

#include <vector>

#include "common/timestamp.h"

namespace ferrowain::target {

using sql::Value;

namespace {

// to_regclass gives NULL for a name it cannot resolve instead of raising an error, so the query
// yields a boolean whether or not the table is there.
bool tableExists(sql::PgPool& db, const std::string& name) {
  std::vector<Value> row;
  db.queryRow("SELECT to_regclass($1) IS NOT NULL", {Value::text(name)}, row);
  return row.at(0).kind == Value::Kind::Bool && row.at(0).b;
}

}  // namespace

const std::string& CatchUpRecords::createStatement() {
  // The three-column primary key is the conflict target recordApplied names; changing one without
  // the other makes its insert fail.
  static const std::string text =
      "CREATE TABLE IF NOT EXISTS migration_catchup (\n"
      "\tmigration_id TEXT NOT NULL,\n"
      "\tfrom_snapshot_id TEXT NOT NULL,\n"
      "\tto_snapshot_id TEXT NOT NULL,\n"
      "\tto_schema_version INTEGER NOT NULL,\n"
      "\tstate TEXT NOT NULL,\n"
      "\tstarted_at TEXT NOT NULL,\n"
      "\tapplied_at TEXT,\n"
      "\tverified_at TEXT,\n"
      "\treport TEXT,\n"
      "\tPRIMARY KEY (migration_id, from_snapshot_id, to_snapshot_id)\n"
      ")";
  return text;
}

std::optional<ControlRow> CatchUpRecords::controlRow(sql::PgPool& db, const std::string& migrationID) {
  // Asked first because a SELECT on a missing table is an error in PostgreSQL, not an empty
  // result.
  if (!tableExists(db, "migration_control")) return std::nullopt;
  std::vector<Value> row;
  // The third column is true only with both times set, so it turns false as soon as recordApplied
  // clears them.
  if (!db.queryRow("SELECT source_snapshot_id, source_schema_version, "
                   "finished_at IS NOT NULL AND verified_at IS NOT NULL FROM migration_control WHERE migration_id=$1",
                   {Value::text(migrationID)}, row))
    return std::nullopt;
  return ControlRow{row.at(0).s, row.at(1).i, row.at(2).b};
}

std::optional<CatchUpRecord> CatchUpRecords::unverified(sql::PgPool& db, const std::string& migrationID) {
  if (!tableExists(db, "migration_catchup")) return std::nullopt;
  std::vector<Value> row;
  // started_at is a text column, so "latest" means greatest as a string: the start times handed to
  // recordApplied must share one format that sorts by time.
  if (!db.queryRow("SELECT from_snapshot_id, to_snapshot_id, state FROM migration_catchup "
                   "WHERE migration_id=$1 AND state<>'verified' ORDER BY started_at DESC LIMIT 1",
                   {Value::text(migrationID)}, row))
    return std::nullopt;
  return CatchUpRecord{row.at(0).s, row.at(1).s, row.at(2).s};
}

std::optional<CatchUpRecord> CatchUpRecords::find(sql::PgPool& db, const std::string& migrationID,
                                                  const std::string& from, const std::string& to) {
  if (!tableExists(db, "migration_catchup")) return std::nullopt;
  std::vector<Value> row;
  if (!db.queryRow("SELECT from_snapshot_id, to_snapshot_id, state FROM migration_catchup "
                   "WHERE migration_id=$1 AND from_snapshot_id=$2 AND to_snapshot_id=$3",
                   {Value::text(migrationID), Value::text(from), Value::text(to)}, row))
    return std::nullopt;
  return CatchUpRecord{row.at(0).s, row.at(1).s, row.at(2).s};
}

void CatchUpRecords::recordApplied(sql::PgConnection& conn, const std::string& migrationID, const std::string& from,
                                   const std::string& to, int64_t schemaVersion, const std::string& startedAt) {
  conn.exec(createStatement());
  // Applying the same pair again reuses its row: a catch-up from A to B that was already
  // 'verified' goes back to 'applied' with verified_at and report emptied, so it needs a new
  // proof.
  conn.execParams(
      "INSERT INTO migration_catchup (migration_id, from_snapshot_id, to_snapshot_id, to_schema_version, state, "
      "started_at, applied_at) VALUES ($1,$2,$3,$4,'applied',$5,$6) "
      "ON CONFLICT (migration_id, from_snapshot_id, to_snapshot_id) DO UPDATE SET state='applied', "
      "to_schema_version=excluded.to_schema_version, started_at=excluded.started_at, "
      "applied_at=excluded.applied_at, verified_at=NULL, report=NULL",
      {Value::text(migrationID), Value::text(from), Value::text(to), Value::integer(schemaVersion),
       Value::text(startedAt), Value::text(nowISO())});
  // Runs on the same connection as the history row, so the control row cannot name the newer
  // snapshot without a catch-up recorded for it. started_at is left as the migration's first run
  // set it.
  conn.execParams(
      "UPDATE migration_control SET source_snapshot_id=$1, source_schema_version=$2, finished_at=NULL, "
      "verified_at=NULL, report=NULL WHERE migration_id=$3",
      {Value::text(to), Value::integer(schemaVersion), Value::text(migrationID)});
}

void CatchUpRecords::recordTableState(sql::PgConnection& conn, const std::string& migrationID,
                                      const std::string& table, int64_t count, const std::string& checksum) {
  // $3 stands in both count columns, so a count of 120 is stored as source_count 120 and
  // target_count 120. The literal 'done' has to stay the word ControlTables::tableState compares
  // with.
  conn.execParams(
      "INSERT INTO migration_table_state (migration_id, table_name, source_count, target_count, checksum, state, "
      "finished_at) VALUES ($1,$2,$3,$3,$4,'done',$5) "
      "ON CONFLICT(migration_id, table_name) DO UPDATE SET source_count=excluded.source_count, "
      "target_count=excluded.target_count, checksum=excluded.checksum, state=excluded.state, "
      "finished_at=excluded.finished_at",
      {Value::text(migrationID), Value::text(table), Value::integer(count), Value::text(checksum),
       Value::text(nowISO())});
}

void CatchUpRecords::recordVerified(sql::PgConnection& conn, const std::string& migrationID, const std::string& from,
                                    const std::string& to, const std::string& verifiedAt, const std::string& report) {
  // Matches the full key, so other catch-ups of the same migration keep their state; a pair with
  // no row changes nothing.
  conn.execParams(
      "UPDATE migration_catchup SET state='verified', verified_at=$1, report=$2 "
      "WHERE migration_id=$3 AND from_snapshot_id=$4 AND to_snapshot_id=$5",
      {Value::text(verifiedAt), Value::text(report), Value::text(migrationID), Value::text(from), Value::text(to)});
}

}  // namespace ferrowain::target
