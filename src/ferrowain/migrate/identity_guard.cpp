#include "ferrowain/migrate/identity_guard.h"

#include <vector>

#include "common/error.h"
#include "common/timestamp.h"
#include "ferrowain/source.h"
#include "sql/pg_pool.h"

namespace ferrowain::migrate {

using sql::Value;

void guardIdentity(sql::PgPool& db, const std::string& migrationID, const std::string& snapID, int64_t) {
  int64_t others = db.queryInt("SELECT COUNT(*) FROM migration_control WHERE migration_id<>$1",
                               {Value::text(migrationID)});
  if (others > 0)
    throw Error(cat("目标库已有其他迁移记录（", others, " 条）：拒绝覆盖，换空库或专项回迁方案"));

  std::vector<Value> row;
  bool found = db.queryRow(
      "SELECT source_snapshot_id, source_schema_version, started_at FROM migration_control WHERE migration_id=$1",
      {Value::text(migrationID)}, row);
  if (!found) {
    int64_t rows = businessRows(db);
    if (rows > 0)
      throw Error(cat("目标库业务表已有 ", rows, " 行且无迁移身份：拒绝（非空目标不得作为迁移目标）"));
    return;  // a fresh target
  }
  // Only the snapshot decides: the stored schema version and start time are
  // those of the first run and may differ.
  const std::string& stored = row.at(0).s;
  if (stored == snapID) return;
  throw Error(cat("同 migration_id 但快照不同（库=", digestPrefix(stored), " 本次=", digestPrefix(snapID),
                  "）：仅同一冻结快照可续传"));
}

int64_t businessRows(sql::PgPool& db) {
  int64_t total = 0;
  for (const std::string& table : copyOrder()) {
    try {
      total += db.queryInt(cat("SELECT COUNT(*) FROM \"", table, "\""));
    } catch (const Error& e) {
      if (!messageHas(e, "does not exist")) throw;
    }
  }
  return total;
}

void ensureControlRow(sql::PgPool& db, const std::string& migrationID, const std::string& snapID,
                      int64_t srcVersion) {
  db.execParams(
      "INSERT INTO migration_control (migration_id, source_snapshot_id, source_schema_version, started_at) "
      "VALUES ($1,$2,$3,$4) ON CONFLICT(migration_id) DO NOTHING",
      {Value::text(migrationID), Value::text(snapID), Value::integer(srcVersion), Value::text(nowISO())});
}

}  // namespace ferrowain::migrate
