// The snapshot's integrity during a migrate. The quick check runs before
// anything is written (every page and record read); the full check, which
// also compares every index with its table and costs several times more,
// runs beside the copy on a reader of its own and must pass before the
// finish is recorded, so a damaged snapshot never ends verified. Damage the
// copy itself meets is named as such: running the same command again would
// meet the same pages.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/error.h"
#include "common/worker_group.h"
#include "sql/sqlite.h"

namespace ferrowain::migrate {

// Whether SQLite's code says the file is damaged (or not a database at all).
bool isSnapshotDamage(const Error& e);

// A damage error as "快照已损坏，…：<cause>", its code kept.
Error asDamage(const Error& e);

// The full integrity check of the snapshot at path, started at once on a
// handle and a thread of its own, and stopped if the run ends first.
class IntegrityCheckBeside {
 public:
  IntegrityCheckBeside(const std::string& path, const struct stat& checked);
  IntegrityCheckBeside(const IntegrityCheckBeside&) = delete;
  IntegrityCheckBeside& operator=(const IntegrityCheckBeside&) = delete;

  // Waits for the check; throws "快照完整性校验失败：…" unless it passed.
  void require();

 private:
  sql::SqliteDb db_;
  std::string failure_;
  // Last, so that it is stopped (the statement interrupted) and joined
  // before the handle closes.
  WorkerGroup group_;
};

}  // namespace ferrowain::migrate
