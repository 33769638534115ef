// The changes the difference merge finds, kept on disk until they are
// applied: the apply must take every table's deletes (children first)
// before any table's inserts (parents first), so the changes of all tables
// exist at once, and holding them in memory would grow with the change.
// Each table's changes go to a SQLite file of their own in a private
// directory, removed with it. Rows keep their storage classes, so reading
// them back gives what the snapshot held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ferrowain/catchup/difference.h"
#include "sql/sqlite.h"

namespace ferrowain::catchup {

// A directory of its own under $TMPDIR (or /tmp), removed with its files.
class SpillDir {
 public:
  SpillDir();
  ~SpillDir();
  SpillDir(const SpillDir&) = delete;
  SpillDir& operator=(const SpillDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ChangeSpill : public ChangeSink {
 public:
  // A new file in dir for rows of width columns.
  ChangeSpill(const SpillDir& dir, std::size_t index, std::size_t columns);
  ~ChangeSpill() override;
  ChangeSpill(const ChangeSpill&) = delete;
  ChangeSpill& operator=(const ChangeSpill&) = delete;

  void deleted(const std::vector<sql::ValueView>& olderRow) override;
  void upserted(const std::vector<sql::ValueView>& newerRow, bool inserted) override;
  // Ends the writing; the readers below may then run.
  void finish();

  // The deleted rows (as the older snapshot held them) and the inserted or
  // updated ones (as the newer holds them), each in the order found.
  sql::SqliteStmt deletedRows();
  sql::SqliteStmt upsertedRows();

 private:
  void put(sql::SqliteStmt& insert, int first, const std::vector<sql::ValueView>& row);
  std::string file_;
  std::size_t columns_;
  sql::SqliteDb db_;
  std::unique_ptr<sql::SqliteStmt> insertDeleted_, insertUpserted_;
  std::vector<sql::Value> owned_;
};

}  // namespace ferrowain::catchup
