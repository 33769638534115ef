// The steps of a catch-up that both the command and plan's prediction of it
// take: the two snapshots opened and checked as migrate checks its source,
// the target's record of the migration judged, and the tables both sides
// know. Nothing here writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ferrowain/catchup/table_changes.h"
#include "ferrowain/migrate/preflight.h"
#include "source/source.h"
#include "sql/pg_pool.h"

namespace ferrowain::catchup {

// Both snapshots, each frozen and hashed through its held descriptor.
struct SnapshotPair {
  FrozenSnapshot older, newer;
  std::string olderPath, newerPath;
  std::string olderID, newerID;
  int64_t olderVersion = 0, newerVersion = 0;

  SnapshotFile olderFile() const { return {olderPath, older.checked}; }
  SnapshotFile newerFile() const { return {newerPath, newer.checked}; }
};

// Opens and hashes both (side by side), then refuses a newer snapshot of an
// older schema version than the older one.
SnapshotPair openSnapshots(const std::string& from, const std::string& source);

// The request of migrate's checks before it writes, on the newer snapshot,
// with the fields catch-up and its plan share (report place, newer file,
// version and id). The identity guard is left out (no migration id): the
// target records the older snapshot by design, and decide judges the record.
migrate::RunRequest newerSnapshotChecks(SnapshotPair& s, const std::string& reportPath);

// What the target's records allow.
enum class Decision {
  Apply,  // verified at the older snapshot: find the change and apply it
  Prove,  // the change is applied already (verified or not): prove it again
};

// Refuses, with one line each: no control row for the migration, another
// migration recorded, a catch-up left unfinished between other snapshots,
// a control row naming another snapshot than --from, a migration not yet
// verified.
Decision decide(sql::PgPool& db, const std::string& migrationID, const SnapshotPair& s);

// The copied tables either snapshot has, in copy order.
std::vector<TableChange> tablesOf(SnapshotPair& s);

// The target's tables read in one snapshot (the given locked one, on jobs
// connections) and compared with what the migration recorded for them: a
// table changed since its verification is refused, naming it. A table with
// no state row must be empty.
void refuseChangedTables(sql::PgPool& db, const std::string& migrationID, const std::vector<TableChange>& tables,
                         const std::vector<TableSum>& found);

}  // namespace ferrowain::catchup
