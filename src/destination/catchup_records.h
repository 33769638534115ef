// What a catch-up records in the target beside migrate's control tables,
// whose columns other tools read and which therefore keep their shape: the
// control row and the table states take the newer snapshot's values, and a
// history table of its own (migration_catchup) keeps one row per catch-up,
// naming the snapshot before and after, its state ("applied", then
// "verified") and its report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sql/pg_connection.h"
#include "sql/pg_pool.h"

namespace ferrowain::target {

// The control row of one migration as a catch-up needs it.
struct ControlRow {
  std::string snapshotID;
  int64_t schemaVersion = 0;
  bool verified = false;  // finished_at and verified_at both set
};

// One row of migration_catchup.
struct CatchUpRecord {
  std::string from, to, state;
};

class CatchUpRecords {
 public:
  static const std::string& createStatement();

  // The migration's control row, if the control tables and the row exist.
  static std::optional<ControlRow> controlRow(sql::PgPool& db, const std::string& migrationID);
  // The most recent catch-up of the migration that is not verified yet, if
  // the history table and such a row exist.
  static std::optional<CatchUpRecord> unverified(sql::PgPool& db, const std::string& migrationID);
  // The catch-up from one snapshot to another, if recorded.
  static std::optional<CatchUpRecord> find(sql::PgPool& db, const std::string& migrationID, const std::string& from,
                                           const std::string& to);

  // Inside the apply's transaction: the history table (created if need be)
  // records the catch-up as applied, and the control row names the newer
  // snapshot with its finish cleared, so that nothing reads the target as
  // verified until the proof has run.
  static void recordApplied(sql::PgConnection& conn, const std::string& migrationID, const std::string& from,
                            const std::string& to, int64_t schemaVersion, const std::string& startedAt);
  // Inside the apply's transaction: one table's state row takes the newer
  // snapshot's count and checksum.
  static void recordTableState(sql::PgConnection& conn, const std::string& migrationID, const std::string& table,
                               int64_t count, const std::string& checksum);
  // Inside the proof's transaction, beside the control row's finish.
  static void recordVerified(sql::PgConnection& conn, const std::string& migrationID, const std::string& from,
                             const std::string& to, const std::string& verifiedAt, const std::string& report);
};

}  // namespace ferrowain::target
