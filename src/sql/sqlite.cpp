#include "sql/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "common/error.h"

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

SqliteDb SqliteDb::open(const std::string& path, Mode mode) {
  sqlite3* raw = nullptr;
  // One thread of control uses a handle, so SQLite's per-call mutex would
  // only cost time (it showed as several percent of a scan).
  int rc = sqlite3_open_v2(sqliteUri(path).c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    throw Error(msg);
  }
  sqlite3_extended_result_codes(raw, 0);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  switch (mode) {
    case Mode::ReadOnlyQueries:
      db.exec("PRAGMA query_only=1");
      // The last connection to a WAL database would otherwise checkpoint the
      // log into the main file on close: a write that query_only lets pass.
      sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      break;
    case Mode::LiveReadWrite: sqlite3_busy_handler(raw, waitForLock, nullptr); break;
    case Mode::Create: break;
  }
  return db;
}

SqliteDb::SqliteDb(sqlite3* db) : db_(db) {
  if (db_ != nullptr) onInterrupt_ = std::make_unique<interrupt::OnInterrupt>([db] { sqlite3_interrupt(db); });
}

SqliteDb::~SqliteDb() { close(); }

SqliteDb& SqliteDb::operator=(SqliteDb&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    onInterrupt_ = std::move(o.onInterrupt_);
    o.db_ = nullptr;
  }
  return *this;
}

namespace {

// A handle that must not write keeps a WAL with frames as it found it, but
// an empty log may go: closing then writes nothing to the main file, and
// the -wal and -shm files that opening created are removed again.
void allowCloseOfEmptyLog(sqlite3* db) {
  int noCheckpoint = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, -1, &noCheckpoint);
  if (!noCheckpoint) return;
  sqlite3_filename name = sqlite3_db_filename(db, "main");
  if (name == nullptr || *name == '\0') return;
  struct stat st {};
  if (::stat(sqlite3_filename_wal(name), &st) == 0 && st.st_size == 0)
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
}

}  // namespace

void SqliteDb::close() {
  onInterrupt_.reset();  // before the handle goes: the hook uses it
  if (db_) {
    allowCloseOfEmptyLog(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

std::string SqliteDb::errmsg() const { return db_ ? sqlite3_errmsg(db_) : "database is closed"; }

void SqliteDb::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw Error(msg);
  }
}

SqliteStmt SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db_));
  return SqliteStmt(db_, st);
}

int64_t SqliteDb::queryInt(std::string_view sql) {
  SqliteStmt st = prepare(sql);
  if (!st.step()) throw Error("no rows in result set");
  return st.columnInt(0);
}

SqliteStmt::~SqliteStmt() {
  if (st_) sqlite3_finalize(st_);
}

SqliteStmt& SqliteStmt::bind(int index, int64_t v) {
  if (sqlite3_bind_int64(st_, index, v) != SQLITE_OK) throw Error(sqlite3_errmsg(db_));
  return *this;
}

SqliteStmt& SqliteStmt::bind(int index, std::string_view text) {
  if (sqlite3_bind_text64(st_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    throw Error(sqlite3_errmsg(db_));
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
  if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db_));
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
  throw Error(sqlite3_errmsg(db_));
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
      if (p == nullptr && sqlite3_errcode(sqlite3_db_handle(st)) == SQLITE_NOMEM) throw Error("out of memory");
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
