// The migration's own bookkeeping in the target: one migration_control row per
// migration (its identity and, once finished, its report) and one
// migration_table_state row per table that is done. Other tools read these to
// follow a migration, so their shape is fixed. Every statement on either
// table is here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sql/pg_pool.h"

namespace ferrowain::target {

// A table's recorded state: done, with its figures, or not (no row).
struct TableState {
  bool done = false;
  int64_t sourceCount = 0;
  int64_t targetCount = 0;
  std::string checksum;
};

class ControlTables {
 public:
  explicit ControlTables(sql::PgPool& db) : db_(db) {}

  // Both CREATE TABLE IF NOT EXISTS statements in one text, sent as one simple
  // query; harmless to send on every run.
  static const std::string& createStatement();
  // Sends createStatement(); errors pass up unchanged.
  void create();

  // Control rows of migrations other than this one.
  int64_t otherMigrations(const std::string& migrationID);
  // The snapshot id recorded for the migration, if it has a control row.
  std::optional<std::string> recordedSnapshot(const std::string& migrationID);
  // Inserts the migration's control row on its first run; later runs leave it untouched.
  void insertMigration(const std::string& migrationID, const std::string& snapID, int64_t srcVersion);
  // Empties finished_at, verified_at and report of the migration's control
  // row, which only a run that verifies sets again.
  void clearFinish(const std::string& migrationID);
  // Stores the finished run on conn (inside the verification's transaction):
  // finished_at is now, the report compact JSON.
  static void recordFinished(sql::PgConnection& conn, const std::string& migrationID, const std::string& verifiedAt,
                             const std::string& report);

  TableState tableState(const std::string& migrationID, const std::string& table);
  // Records the table as done with its counts and checksum, replacing an earlier record.
  void recordTableDone(const std::string& migrationID, const std::string& table, int64_t sourceCount,
                       int64_t targetCount, const std::string& checksum);

 private:
  sql::PgPool& db_;
};

}  // namespace ferrowain::target
