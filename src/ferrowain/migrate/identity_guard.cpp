#include "ferrowain/migrate/identity_guard.h"

#include <optional>

#include "common/digest.h"
#include "common/error.h"
#include "common/messages.h"
#include "destination/control_tables.h"
#include "destination/guard_queries.h"

namespace ferrowain::migrate {

void guardIdentity(sql::PgPool& db, const std::string& migrationID, const std::string& snapID) {
  target::ControlTables control(db);
  int64_t others = control.otherMigrations(migrationID);
  if (others > 0)
    throw Error::finding(msg::fill(msg::kOtherMigrations, others));

  std::optional<std::string> stored = control.recordedSnapshot(migrationID);
  if (!stored) {
    int64_t rows = target::businessRows(db);
    if (rows > 0)
      throw Error::finding(msg::fill(msg::kTargetHasRows, rows));
    return;  // a fresh target
  }
  // Only the snapshot decides: the stored schema version and start time are
  // those of the first run and may differ.
  if (*stored == snapID) return;
  throw Error::finding(msg::fill(msg::kSnapshotDiffers, digestPrefix(*stored), digestPrefix(snapID)));
}

}  // namespace ferrowain::migrate
