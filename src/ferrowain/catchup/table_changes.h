// The difference of every table between the two snapshots, found by
// several workers at once (each with read handles of its own on both
// files, since a SQLite handle serves one thread), tables taken in copy
// order. A table one snapshot lacks reads as empty there.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "ferrowain/catchup/change_spill.h"
#include "ferrowain/catchup/difference.h"
#include "sql/pg_pool.h"
#include "destination/target_table.h"

namespace ferrowain::catchup {

// One snapshot file as the command checked it.
struct SnapshotFile {
  std::string path;
  struct stat checked;
};

struct TableChange {
  std::string table;
  bool inOlder = false, inNewer = false;
  target::TargetTable shape;
  TableDifference diff;
  std::unique_ptr<ChangeSpill> spill;  // when asked for and the table changed
};

// One worker's read handles on both snapshots.
struct SnapshotHandles {
  sql::SqliteDb older, newer;
};

// A SQLite handle checks that the descriptors appearing while it opens are
// the checked file's, so handles are opened while no other thread of the
// command opens anything: here, before the workers start.
std::vector<SnapshotHandles> openReaders(const SnapshotFile& older, const SnapshotFile& newer, int count);

// tables in copy order, with whether each snapshot has it; shapes read
// from the target. One worker per reader. With spills, every change is kept
// for the apply.
std::vector<TableChange> diffSnapshots(sql::PgPool& db, std::vector<SnapshotHandles>& readers,
                                       std::vector<TableChange> tables, const SpillDir* spills);

}  // namespace ferrowain::catchup
