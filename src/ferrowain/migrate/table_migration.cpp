#include "ferrowain/migrate/table_migration.h"

#include <vector>

#include "common/error.h"
#include "common/timestamp.h"
#include "ferrowain/checksum.h"
#include "ferrowain/migrate/row_copy.h"
#include "ferrowain/migrate/sequences.h"
#include "ferrowain/migrate/target_catalogue.h"
#include "sql/pg_pool.h"
#include "sql/sqlite.h"

namespace ferrowain::migrate {

using sql::Value;

Json TableEntry::toJson() const {
  Json j = Json::map();
  j.set("table", table);
  j.set("source_count", Json(static_cast<long long>(sourceCount)));
  j.set("target_count", Json(static_cast<long long>(targetCount)));
  j.set("checksum", checksum);
  j.set("state", state);
  return j;
}

namespace {

// The recorded state of a table; pending when there is no row.
struct StateRow {
  std::string state = "pending";
  int64_t sourceCount = 0;
  int64_t targetCount = 0;
  std::string checksum;
};

StateRow readState(sql::PgPool& db, const std::string& migrationID, const std::string& table) {
  StateRow s;
  std::vector<Value> row;
  if (db.queryRow("SELECT state, source_count, target_count, checksum FROM migration_table_state "
                  "WHERE migration_id=$1 AND table_name=$2",
                  {Value::text(migrationID), Value::text(table)}, row)) {
    s.state = row.at(0).s;
    s.sourceCount = row.at(1).i;
    s.targetCount = row.at(2).i;
    s.checksum = row.at(3).s;
  }
  return s;
}

void recordDone(sql::PgPool& db, const std::string& migrationID, const TableEntry& e) {
  db.execParams(
      "INSERT INTO migration_table_state (migration_id, table_name, source_count, target_count, checksum, state, "
      "finished_at) VALUES ($1,$2,$3,$4,$5,$6,$7) "
      "ON CONFLICT(migration_id, table_name) DO UPDATE SET source_count=excluded.source_count, "
      "target_count=excluded.target_count, checksum=excluded.checksum, state=excluded.state, "
      "finished_at=excluded.finished_at",
      {Value::text(migrationID), Value::text(e.table), Value::integer(e.sourceCount), Value::integer(e.targetCount),
       Value::text(e.checksum), Value::text("done"), Value::text(nowISO())});
}

}  // namespace

TableEntry migrateTable(sql::PgPool& db, sql::SqliteDb& src, const std::string& migrationID,
                        const std::string& table, ProgressLine* line, const std::string& where,
                        sql::CancelGroup* cancel) {
  TargetTable shape = targetColumns(db, table);
  StateRow recorded = readState(db, migrationID, table);
  BoolSet bools = boolColumns(db, table, shape.columns);
  // Only a watched run pays for counting the rows ahead of the scan.
  int64_t expected = line != nullptr && line->enabled() ? src.queryInt(cat("SELECT COUNT(*) FROM \"", table, "\"")) : -1;

  if (recorded.state == "done") {
    RowProgress scanning(line, cat(where, " 源扫描"), expected);
    RowForm form = rowFormOf(shape, shape.columns);
    TableSum source = sourceScan(src, table, shape.columns, shape.keys, bools, &scanning, &form);
    if (source.count != recorded.sourceCount || source.checksum != recorded.checksum)
      throw Error(cat("源与登记不符（疑似换快照）：count ", source.count, "/", recorded.sourceCount, " checksum ",
                      digestPrefix(source.checksum), "/", digestPrefix(recorded.checksum)));
    return TableEntry{table, source.count, recorded.targetCount, source.checksum, "done(idempotent)"};
  }

  // A table still to copy is fingerprinted by the copy's own pass over the
  // source in key order: the same count and checksum as a separate scan,
  // computed while the server works on the inserts. A source that cannot be
  // scanned fails before the first insert, as a separate scan would.
  RowProgress copying(line, cat(where, " 复制"), expected, Work::Copy);
  TableSum source = copyRowsWithChecksum(db, src, table, shape.columns, shape.keys, bools, &copying, cancel);
  TableEntry entry{table, source.count, 0, source.checksum, ""};
  // Only the count is compared here (the final verification compares the
  // checksums), and the server counts without sending every row.
  entry.targetCount = db.queryInt(cat("SELECT COUNT(*) FROM \"", table, "\""));
  if (entry.targetCount != source.count)
    throw Error(cat("复制后计数不符：源=", source.count, " 目标=", entry.targetCount));
  advanceSequences(db, table);
  entry.state = "done";
  recordDone(db, migrationID, entry);
  return entry;
}

}  // namespace ferrowain::migrate
