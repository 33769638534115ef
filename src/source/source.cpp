#include "source/source.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/error.h"
#include "common/messages.h"
#include "common/os_error.h"
#include "source/source_file.h"
#include "sql/statements.h"

namespace ferrowain {

const std::vector<std::string>& copyOrder() {
  static const std::vector<std::string> tables = {
      "projects",          "users",           "profiles",         "settings",        "plugins",
      "conversations",     "runs",            "messages",         "events",          "artifacts",
      "hitl_cards",        "plans",           "todos",            "knowledge",       "knowledge_vectors",
      "activity_cards",    "command_audit",   "prompt_modules",   "sessions",        "api_keys",
      "plugin_grants",     "plugin_schema",   "plugin_kv",        "background_tasks", "memory_entries",
      "audit_events",      "pending_confirms", "llm_usage_daily", "secret_keys",     "settings_snapshots",
      "regen_pending",     "context_entries", "user_commands",    "pending_notices", "recovery_holds",
      "surfaces",          "surface_revisions", "surface_actions", "plugin_activation",
  };
  return tables;
}

const std::vector<std::string>& leftEmptyTables() {
  static const std::vector<std::string> tables = {"admission_leases", "conversation_executions", "run_commands"};
  return tables;
}

void expectOpenedFile(const sql::SqliteDb& db, const std::string& path, const struct stat& checked) {
  // A directory is refused by SQLite itself; only a file can be swapped for
  // something SQLite would read (a device reads as an empty database).
  if (S_ISREG(checked.st_mode) && !db.openedFileIs(checked.st_dev, checked.st_ino))
    throw Error(cat(msg::fill(msg::kSourcePrefix, path), msg::kSourceReplaced.text));
}

sql::SqliteDb openSourceRO(const std::string& path) { return openCheckedSource(path, sourceStat(path)); }

bool headerSaysWal(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  unsigned char version[2] = {0, 0};
  return fd && ::pread(fd.get(), version, 2, 18) == 2 && version[0] == 2 && version[1] == 2;
}

namespace {

void firstReads(sql::SqliteDb& db) {
  db.queryInt("select 1");
  // "select 1" never touches the file; reading the schema makes SQLite
  // check the header, so a file that is not a database is refused here.
  db.queryInt("PRAGMA schema_version");
}

// A WAL-mode file with no frame in a log beside it: nothing of it lives outside the file, so it can be read as
// immutable when the shared-memory file cannot be made beside it.
bool walFileWithoutFrames(const std::string& path) {
  if (!headerSaysWal(path)) return false;
  constexpr off_t kWalHeader = 32;  // a log holds its header before any frame
  struct stat st {};
  return ::stat((path + "-wal").c_str(), &st) != 0 ? errno == ENOENT : st.st_size <= kWalHeader;
}

}  // namespace

sql::SqliteDb openCheckedSource(const std::string& path, const struct stat& checked) {
  std::string prefix = msg::fill(msg::kSourcePrefix, path);
  // Read-only, SQLite opens a directory and fails only on reading it, with
  // a vaguer text than its refusal to open one.
  if (S_ISDIR(checked.st_mode)) throw Error(cat(prefix, msg::kUnableToOpen.text));
  sql::SqliteDb db = withPrefix(prefix, [&] { return sql::SqliteDb::open(path, sql::SqliteDb::Mode::ReadOnlyQueries); });
  expectOpenedFile(db, path, checked);
  bool frozenWal = false;
  withPrefix(prefix, [&] {
    try {
      firstReads(db);
    } catch (const Error& e) {
      if (db.failedOnHotJournal())
        throw Error(msg::fill(msg::kHotJournal));
      // A WAL-mode file read-only in a directory this process cannot write:
      // SQLite needs its shared-memory file there. With no log frame beside
      // the file, it is read as it stands (a log with frames is a live
      // file, refused as before).
      int code = e.sqlitePrimaryCode();
      frozenWal = (code == SQLITE_READONLY || code == SQLITE_CANTOPEN) && walFileWithoutFrames(path);
      if (!frozenWal) throw;
    }
  });
  if (!frozenWal) return db;
  db = withPrefix(prefix, [&] { return sql::SqliteDb::open(path, sql::SqliteDb::Mode::FrozenReadOnly); });
  expectOpenedFile(db, path, checked);
  withPrefix(prefix, [&] { firstReads(db); });
  return db;
}

void refuseUnfrozenSource(sql::SqliteDb& db) {
  // A log holds its 32-byte header before any frame.
  constexpr off_t kWalHeader = 32;
  struct stat st {};
  std::string wal = db.fileName() + "-wal";
  if (::stat(wal.c_str(), &st) == 0 && st.st_size > kWalHeader)
    throw Error(msg::fill(msg::kNotFrozen));
}

void beginSnapshotRead(sql::SqliteDb& db) {
  db.exec("BEGIN");
  // BEGIN alone takes no lock; the first read does.
  db.queryInt("SELECT COUNT(*) FROM sqlite_master");
}

UniqueFd openHeldSource(const std::string& path, const struct stat& checked) {
  // Non-blocking: a path swapped for a pipe must not hang the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw osError("open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_dev != checked.st_dev || st.st_ino != checked.st_ino)
    throw Error(cat(msg::fill(msg::kSourcePrefix, path), msg::kSourceReplaced.text));
  return fd;
}

sql::SqliteDb openSnapshotReader(const std::string& path, const struct stat& checked) {
  sql::SqliteDb db = openCheckedSource(path, checked);
  beginSnapshotRead(db);
  return db;
}

FrozenSnapshot openFrozenSnapshot(const std::string& path) {
  struct stat checked = sourceStat(path);
  UniqueFd file = openHeldSource(path, checked);
  sql::SqliteDb db = openCheckedSource(path, checked);
  refuseUnfrozenSource(db);
  beginSnapshotRead(db);
  return {checked, std::move(file), std::move(db)};
}

FileDigest heldSourceSHA256(int fd, const std::string& path) { return *heldSourceSHA256Until(fd, path, {}); }

std::optional<FileDigest> heldSourceSHA256Until(int fd, const std::string& path,
                                                const std::function<bool()>& stopped) {
  if (::lseek(fd, 0, SEEK_SET) != 0) throw osError("read", path);
  return fdSHA256Until(fd, path, stopped);
}

bool isBackendDatabase(sql::SqliteDb& db) {
  if (sqliteHasTable(db, "schema_migrations")) return true;
  for (const auto& table : copyOrder())
    if (sqliteHasTable(db, table)) return true;
  return false;
}

namespace {

// Whether a statement on table failed because no table or view of that name
// exists. SQLite gives that cause no code of its own (it is SQLITE_ERROR, like
// a syntax error), so the catalogue is asked; a catalogue that cannot be read
// leaves the failure as it was.
bool failedForMissingTable(sql::SqliteDb& db, const Error& e, const std::string& table) {
  if (e.sqlitePrimaryCode() != SQLITE_ERROR) return false;
  try {
    sql::SqliteStmt st =
        db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type IN ('table','view') AND name=? COLLATE NOCASE");
    st.bind(1, table);
    return st.step() && st.columnInt(0) == 0;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

int64_t sourceSchemaVersion(sql::SqliteDb& db) {
  try {
    return db.queryInt("SELECT COALESCE(MAX(version),0) FROM schema_migrations");
  } catch (const Error& e) {
    if (failedForMissingTable(db, e, "schema_migrations"))
      throw rewrapped(e, msg::fill(msg::kNoSchemaMigrations, e.what()));
    throw;
  }
}

int64_t sourceRowCount(sql::SqliteDb& db, const std::string& table) {
  return db.queryInt(sql::countStatement(table));
}

namespace {

std::vector<std::pair<std::string, int64_t>> countTables(sql::SqliteDb& db, const std::vector<std::string>& tables) {
  std::vector<std::pair<std::string, int64_t>> counts;
  for (const auto& table : tables) {
    try {
      counts.emplace_back(table, sourceRowCount(db, table));
    } catch (const Error& e) {
      if (failedForMissingTable(db, e, table)) continue;
      throw rewrapped(e, cat(msg::fill(msg::kCountPrefix, table), e.what()));
    }
  }
  return counts;
}

}  // namespace

std::vector<std::pair<std::string, int64_t>> sqliteTableCounts(sql::SqliteDb& db) { return countTables(db, copyOrder()); }

std::vector<std::pair<std::string, int64_t>> leftEmptyTableCounts(sql::SqliteDb& db) {
  return countTables(db, leftEmptyTables());
}

bool sqliteHasTable(sql::SqliteDb& db, const std::string& name) {
  sql::SqliteStmt st = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?");
  st.bind(1, name);
  if (!st.step()) throw Error(cat(msg::kSqliteMasterPrefix.text, msg::kNoRows.text));
  return st.columnInt(0) > 0;
}

namespace {

std::string checkFailure(sql::SqliteDb& db, std::string_view pragma) {
  std::optional<std::string> error;
  std::string text;
  try {
    sql::SqliteStmt st = db.prepare(pragma);
    if (!st.step()) throw Error(msg::fill(msg::kNoRows));
    text = st.columnText(0);
  } catch (const Error& e) {
    error = e.what();
  }
  if (!error && text == "ok") return "";
  // The line has always shown "<nil>" for a check that ran but did not say ok.
  return cat(error.value_or("<nil>"), " (", quoteText(text), ")");
}

}  // namespace

std::string integrityFailure(sql::SqliteDb& db) { return checkFailure(db, "PRAGMA integrity_check"); }

std::string quickCheckFailure(sql::SqliteDb& db) { return checkFailure(db, "PRAGMA quick_check"); }

}  // namespace ferrowain
