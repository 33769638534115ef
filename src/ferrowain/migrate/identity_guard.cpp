#include "ferrowain/migrate/identity_guard.h"

#include <optional>

#include "common/digest.h"
#include "common/error.h"
#include "target/control_tables.h"
#include "target/guard_queries.h"

namespace ferrowain::migrate {

void guardIdentity(sql::PgPool& db, const std::string& migrationID, const std::string& snapID) {
  target::ControlTables control(db);
  int64_t others = control.otherMigrations(migrationID);
  if (others > 0)
    throw Error(cat("目标库已有其他迁移记录（", others, " 条）：拒绝覆盖，换空库或专项回迁方案"));

  std::optional<std::string> stored = control.recordedSnapshot(migrationID);
  if (!stored) {
    int64_t rows = target::businessRows(db);
    if (rows > 0)
      throw Error(cat("目标库业务表已有 ", rows, " 行且无迁移身份：拒绝（非空目标不得作为迁移目标）"));
    return;  // a fresh target
  }
  // Only the snapshot decides: the stored schema version and start time are
  // those of the first run and may differ.
  if (*stored == snapID) return;
  throw Error(cat("同 migration_id 但快照不同（库=", digestPrefix(*stored), " 本次=", digestPrefix(snapID),
                  "）：仅同一冻结快照可续传"));
}

}  // namespace ferrowain::migrate
