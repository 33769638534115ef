#include "sql/sqlite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/error.h"
#include "common/messages.h"

namespace ferrowain::sql {

std::string sqliteUri(const std::string& path) {
  std::string out = "file:";
  // "//x" would read as an authority; on POSIX it names the same file as "/x".
  std::size_t start = 0;
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    while (start + 1 < path.size() && path[start + 1] == '/') ++start;
  }
  for (std::size_t i = start; i < path.size(); ++i) {
    char c = path[i];
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// The open descriptors of the process (the listing's own left out).
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe): a stream of this call's own
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The files of every open handle of this process. Closing any descriptor of
// a file drops every POSIX lock the process holds on it, so the clean-up
// below, which opens the database file, runs only when no other handle of
// this process has that file open.
std::mutex registryMutex;
std::multiset<std::pair<dev_t, ino_t>>& openFiles() {
  static std::multiset<std::pair<dev_t, ino_t>> files;
  return files;
}

bool openElsewhere(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::lock_guard<std::mutex> lock(registryMutex);
  return openFiles().count({st.st_dev, st.st_ino}) != 0;
}

// SQLite's byte range for SHARED locks on the database file. Every
// connection to a WAL database holds a SHARED lock for as long as it is
// open, so an exclusive lock on the range means nobody uses the WAL.
constexpr off_t kSharedFirst = 0x40000000 + 2;
constexpr off_t kSharedSize = 510;

// Removes the empty -wal and the -shm of a WAL database when no connection
// holds it, as the last connection's close does. The lock is an open file
// description lock: taking and dropping it leaves the POSIX locks of other
// connections in this process alone.
void removeIdleWalFiles(const std::string& dbFile) {
  std::string wal = dbFile + "-wal", shm = dbFile + "-shm";
  if ((!exists(wal) && !exists(shm)) || openElsewhere(dbFile)) return;
  int fd = ::open(dbFile.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = kSharedFirst;
  lk.l_len = kSharedSize;
  struct stat st {};
  if (::fcntl(fd, F_OFD_SETLK, &lk) == 0 && (::lstat(wal.c_str(), &st) != 0 || st.st_size == 0)) {
    ::unlink(wal.c_str());
    ::unlink(shm.c_str());
  }
  ::close(fd);
}

// What busy_timeout=30000 does (wait up to 30 s for the backend's locks),
// but the wait ends at once when the operator stops the command: SQLite's
// own timeout does not look at sqlite3_interrupt.
constexpr int kLockWaitMs = 30000;
constexpr int kLockPollMs = 5;

int waitForLock(void*, int attempts) {
  if (interrupt::requested() || attempts * kLockPollMs >= kLockWaitMs) return 0;
  sqlite3_sleep(kLockPollMs);
  return 1;
}

}  // namespace

namespace {

// The handle's last error with its extended result code (extended codes are
// off for the handle's own return values, not for this lookup).
Error lastError(sqlite3* db) { return Error::sqlite(sqlite3_errmsg(db), sqlite3_extended_errcode(db)); }

}  // namespace

SqliteDb SqliteDb::open(const std::string& path, Mode mode) {
  bool immutable = mode == Mode::PrivateReadOnly || mode == Mode::FrozenReadOnly;
  bool readOnly = mode == Mode::ReadOnlyQueries || immutable;
  // One thread of control uses a handle, so SQLite's per-call mutex would
  // only cost time (it showed as several percent of a scan).
  int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_URI |
              SQLITE_OPEN_NOMUTEX;
  std::vector<int> before = openDescriptors();
  sqlite3* raw = nullptr;
  // The escaped path holds no "?", so the parameter cannot be taken for part of it.
  std::string uri = sqliteUri(path) + (immutable ? "?immutable=1" : "");
  int rc = sqlite3_open_v2(uri.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    throw Error::sqlite(msg, raw ? sqlite3_extended_errcode(raw) : rc);
  }
  // SQLite opens the database file itself while opening the handle.
  for (int fd : openDescriptors()) {
    struct stat st {};
    if (!std::binary_search(before.begin(), before.end(), fd) && ::fstat(fd, &st) == 0)
      db.opened_.emplace_back(st.st_dev, st.st_ino);
  }
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    // SQLite reuses the descriptor of a connection closed while another of
    // this process still held locks on the file (closing it would have
    // dropped them): then no descriptor appears. It reuses one only for the
    // file the path names, so that file, already open in this process
    // through a handle of its own, is the one opened.
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && openFiles().count({named.st_dev, named.st_ino}) != 0 &&
        std::find(db.opened_.begin(), db.opened_.end(), std::make_pair(named.st_dev, named.st_ino)) == db.opened_.end())
      db.opened_.emplace_back(named.st_dev, named.st_ino);
    for (const auto& id : db.opened_) openFiles().insert(id);
  }
  sqlite3_extended_result_codes(raw, 0);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  switch (mode) {
    case Mode::ReadOnlyQueries: {
      db.exec("PRAGMA query_only=1");
      const char* name = sqlite3_db_filename(raw, "main");
      if (name != nullptr && *name != '\0') {
        std::string file = name;
        if (!exists(file + "-wal") && !exists(file + "-shm")) db.walFilesToRemove_ = file;
      }
      break;
    }
    case Mode::FrozenReadOnly: db.exec("PRAGMA query_only=1"); break;
    case Mode::LiveReadWrite: sqlite3_busy_handler(raw, waitForLock, nullptr); break;
    // Not query_only: it refuses VACUUM INTO, which writes another file.
    case Mode::PrivateReadOnly:
    case Mode::Create: break;
  }
  return db;
}

SqliteDb::SqliteDb(sqlite3* db) : db_(db) {
  if (db_ != nullptr) onInterrupt_ = std::make_unique<interrupt::OnInterrupt>([db] { sqlite3_interrupt(db); });
}

SqliteDb::~SqliteDb() { close(); }

void SqliteDb::moveFrom(SqliteDb& o) noexcept {
  db_ = o.db_;
  o.db_ = nullptr;
  onInterrupt_ = std::move(o.onInterrupt_);
  opened_ = std::move(o.opened_);
  walFilesToRemove_ = std::move(o.walFilesToRemove_);
  o.walFilesToRemove_.clear();
}

SqliteDb& SqliteDb::operator=(SqliteDb&& o) noexcept {
  if (this != &o) {
    close();
    moveFrom(o);
  }
  return *this;
}

void SqliteDb::close() {
  onInterrupt_.reset();  // before the handle goes: the hook uses it
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    {
      std::lock_guard<std::mutex> lock(registryMutex);
      for (const auto& id : opened_) {
        auto it = openFiles().find(id);
        if (it != openFiles().end()) openFiles().erase(it);
      }
    }
    opened_.clear();
    if (!walFilesToRemove_.empty()) removeIdleWalFiles(walFilesToRemove_);
    walFilesToRemove_.clear();
  }
}

bool SqliteDb::openedFileIs(dev_t dev, ino_t ino) const {
  for (const auto& [d, i] : opened_)
    if (d == dev && i == ino) return true;
  return false;
}

std::string SqliteDb::fileName() const {
  const char* name = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  return name ? name : "";
}

bool SqliteDb::failedOnHotJournal() const {
  return db_ != nullptr && sqlite3_extended_errcode(db_) == SQLITE_READONLY_ROLLBACK;
}

void SqliteDb::interrupt() {
  if (db_) sqlite3_interrupt(db_);
}

std::string SqliteDb::errmsg() const { return db_ ? sqlite3_errmsg(db_) : "database is closed"; }

void SqliteDb::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw Error::sqlite(msg, sqlite3_extended_errcode(db_));
  }
}

SqliteStmt SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) throw lastError(db_);
  return SqliteStmt(db_, st);
}

int64_t SqliteDb::queryInt(std::string_view sql) {
  SqliteStmt st = prepare(sql);
  if (!st.step()) throw Error(msg::fill(msg::kNoRows));
  return st.columnInt(0);
}

void copyPages(SqliteDb& source, SqliteDb& dest) {
  sqlite3_backup* b = sqlite3_backup_init(dest.raw(), "main", source.raw(), "main");
  if (b == nullptr) throw lastError(dest.raw());
  // 4 MiB of 4 KiB pages a step: few calls, and a stop asked for is seen soon.
  constexpr int kPagesPerStep = 1024;
  int rc = SQLITE_OK;
  while (rc == SQLITE_OK && !interrupt::requested()) rc = sqlite3_backup_step(b, kPagesPerStep);
  // The source's read transaction is held and dest is nobody else's, so a
  // busy answer is a failure like any other. finish leaves the step's
  // error, with its code, on dest.
  int finished = sqlite3_backup_finish(b);
  interrupt::throwIfRequested();
  if (rc != SQLITE_DONE) throw Error::sqlite(finished != SQLITE_OK ? sqlite3_errmsg(dest.raw()) : sqlite3_errstr(rc),
                                             finished != SQLITE_OK ? sqlite3_extended_errcode(dest.raw()) : rc);
  if (finished != SQLITE_OK) throw lastError(dest.raw());
}

SqliteStmt::~SqliteStmt() {
  if (st_) sqlite3_finalize(st_);
}

SqliteStmt& SqliteStmt::bind(int index, int64_t v) {
  if (sqlite3_bind_int64(st_, index, v) != SQLITE_OK) throw lastError(db_);
  return *this;
}

SqliteStmt& SqliteStmt::bind(int index, std::string_view text) {
  if (sqlite3_bind_text64(st_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    throw lastError(db_);
  return *this;
}

SqliteStmt& SqliteStmt::bindValue(int index, const Value& v) {
  int rc = SQLITE_OK;
  switch (v.kind) {
    case Value::Kind::Null: rc = sqlite3_bind_null(st_, index); break;
    case Value::Kind::Int: rc = sqlite3_bind_int64(st_, index, v.i); break;
    case Value::Kind::Bool: rc = sqlite3_bind_int64(st_, index, v.b ? 1 : 0); break;
    case Value::Kind::Float: rc = sqlite3_bind_double(st_, index, v.f); break;
    case Value::Kind::Text:
      rc = sqlite3_bind_text64(st_, index, v.s.data(), v.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case Value::Kind::Bytes:
      rc = sqlite3_bind_blob64(st_, index, v.s.data(), v.s.size(), SQLITE_TRANSIENT);
      break;
  }
  if (rc != SQLITE_OK) throw lastError(db_);
  return *this;
}

void SqliteStmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

bool SqliteStmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw lastError(db_);
}

int SqliteStmt::columnCount() const { return sqlite3_column_count(st_); }

int64_t SqliteStmt::columnInt(int i) const { return sqlite3_column_int64(st_, i); }

std::string_view SqliteStmt::columnText(int i) const {
  const unsigned char* p = sqlite3_column_text(st_, i);
  int n = sqlite3_column_bytes(st_, i);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

bool SqliteStmt::columnIsNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

bool SqliteStmt::next(std::vector<Value>& row) {
  if (!step()) return false;
  int n = columnCount();
  row.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) readValue(i, row[static_cast<std::size_t>(i)]);
  return true;
}

namespace {

// Reads one column through its sqlite3_value: one statement lookup per
// column instead of one per accessor call. Asking for the text (or blob)
// before its length keeps the pointer valid, as SQLite documents.
void readView(sqlite3_stmt* st, int i, ValueView& out) {
  sqlite3_value* v = sqlite3_column_value(st, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      out.kind = Value::Kind::Int;
      out.i = sqlite3_value_int64(v);
      break;
    case SQLITE_FLOAT:
      out.kind = Value::Kind::Float;
      out.f = sqlite3_value_double(v);
      break;
    case SQLITE_TEXT: {
      const unsigned char* p = sqlite3_value_text(v);
      int n = sqlite3_value_bytes(v);
      // A NULL pointer for a text means SQLite ran out of memory making it:
      // reading on would turn the text into an empty one unnoticed.
      if (p == nullptr && sqlite3_errcode(sqlite3_db_handle(st)) == SQLITE_NOMEM) throw Error(msg::fill(msg::kOutOfMemory));
      out.kind = Value::Kind::Text;
      out.s = p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
      break;
    }
    case SQLITE_BLOB: {
      const void* p = sqlite3_value_blob(v);
      int n = sqlite3_value_bytes(v);
      out.kind = Value::Kind::Bytes;
      out.s = p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
      break;
    }
    default: out.kind = Value::Kind::Null;
  }
}

}  // namespace

// A Value owns its bytes; read through the same path as a view so that
// both see the same types and the same out-of-memory check.
void SqliteStmt::readValue(int i, Value& out) const {
  ValueView v;
  readView(st_, i, v);
  switch (v.kind) {
    case Value::Kind::Int: out.setInt(v.i); break;
    case Value::Kind::Float: out.setFloat(v.f); break;
    case Value::Kind::Text: out.setText(v.s); break;
    case Value::Kind::Bytes: out.setBytes(v.s); break;
    default: out.setNull();
  }
}

bool SqliteStmt::nextView(std::vector<ValueView>& row) {
  if (!step()) return false;
  int n = columnCount();
  row.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) readView(st_, i, row[static_cast<std::size_t>(i)]);
  return true;
}

}  // namespace ferrowain::sql
