// SQLite access: one connection per handle, one statement at a time.
//
// Handles open through a "file:" URI whose path is percent-escaped where it
// holds "%", "?" or "#", so a path can never add URI parameters and SQLite
// sees the same file as the file-system checks. The handle's pragma runs
// before any other statement. The double-quoted string literal fallback is
// off: a quoted name that is not a column is an error, never a text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/interrupt.h"
#include "values/row_stream.h"
#include "values/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ferrowain::sql {

// The URI form of a file path (exposed for tests).
std::string sqliteUri(const std::string& path);

class SqliteStmt;

class SqliteDb {
 public:
  enum class Mode {
    // SQLite's read-only flag (and query_only): no byte of the file, its
    // journal or its WAL changes, and a hot journal is an error
    // (SQLITE_READONLY_ROLLBACK), never rolled back.
    ReadOnlyQueries,
    LiveReadWrite,  // busy_timeout 30000 ms: waits for the backend's locks
    Create,         // plain read-write (the sample builder, tests)
    // A file of this process's own that nothing else opens or changes
    // (SQLite's immutable flag): read without locks and without looking
    // for a journal or a write-ahead log, so none is ever created beside it.
    PrivateReadOnly,
    // A cleanly closed WAL-mode file with no log beside it, in a directory
    // this process cannot write: ReadOnlyQueries would have to create the
    // shared-memory file there. Read as immutable, with query_only.
    FrozenReadOnly,
  };

  // Opens path (read-only or read-write and create, always through a URI).
  // Errors carry SQLite's message.
  static SqliteDb open(const std::string& path, Mode mode);

  SqliteDb() = default;
  ~SqliteDb();
  SqliteDb(SqliteDb&& o) noexcept { moveFrom(o); }
  SqliteDb& operator=(SqliteDb&& o) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  void close();

  // Runs one or more statements without parameters and without results.
  void exec(const std::string& sql);
  SqliteStmt prepare(std::string_view sql);
  // Runs a query expected to yield one integer in its first row.
  int64_t queryInt(std::string_view sql);
  std::string errmsg() const;
  // Stops the statement running on this handle, from any thread; the
  // statement fails with SQLITE_INTERRUPT.
  void interrupt();
  // The database file as SQLite names it (links resolved); "" for none.
  std::string fileName() const;

  // Whether the last failure was SQLite refusing to read past a hot journal
  // that a read-only handle may not roll back.
  bool failedOnHotJournal() const;

  // Whether the file SQLite opened for the database has this device and
  // inode: the descriptors that appeared while the handle was opened are
  // SQLite's, so this compares the open file, not whatever the path names
  // by now.
  bool openedFileIs(dev_t dev, ino_t ino) const;

 private:
  explicit SqliteDb(sqlite3* db);
  void moveFrom(SqliteDb& o) noexcept;
  sqlite3* db_ = nullptr;
  // Interrupts a running statement when the operator stops the command.
  std::unique_ptr<interrupt::OnInterrupt> onInterrupt_;
  std::vector<std::pair<dev_t, ino_t>> opened_;
  // A read-only handle on a WAL database whose -wal and -shm did not exist
  // before it: SQLite creates them to read, but cannot remove them without
  // write access, so close() removes them when no connection uses them.
  std::string walFilesToRemove_;
};

// Copies every page of source's main database into dest's with SQLite's
// online backup, in steps between which an interrupt is looked at. Called
// inside a read transaction of source, the copy is exactly the state that
// transaction sees, whatever other connections commit meanwhile. dest must
// be otherwise unused; errors carry SQLite's message and code.
void copyPages(SqliteDb& source, SqliteDb& dest);

// A prepared statement. step() returns true while a row is available.
class SqliteStmt : public RowStream {
 public:
  SqliteStmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  ~SqliteStmt() override;
  SqliteStmt(SqliteStmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  SqliteStmt& operator=(SqliteStmt&&) = delete;
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;

  SqliteStmt& bind(int index, int64_t v);
  SqliteStmt& bind(int index, std::string_view text);
  SqliteStmt& bindValue(int index, const Value& v);
  void reset();

  bool step();
  int columnCount() const;
  int64_t columnInt(int i) const;
  std::string_view columnText(int i) const;  // exact length
  bool columnIsNull(int i) const;
  void readValue(int i, Value& out) const;   // in its storage class
  bool next(std::vector<Value>& row) override;
  // next() without copying: texts and blobs are views into SQLite's buffers,
  // valid until the next step, reset or the end of the statement.
  bool nextView(std::vector<ValueView>& row) override;

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
};

}  // namespace ferrowain::sql
