/*
 * Keeps one table's changes in a scratch SQLite file until they are read back. The constructor
 * opens a transaction, deleted and upserted add rows to it through two prepared inserts, and
 * finish commits it before the readers run. The SpillDir must outlive every ChangeSpill placed in
 * it.
 */
#include "ferrowain/catchup/change_spill.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.h"
#include "common/fs.h"
#include "common/os_error.h"

namespace ferrowain::catchup {

namespace {

// For 3 this gives "v0,v1,v2"; generated names spare the source's column names any quoting.
std::string columnList(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",v" : "v") + std::to_string(i);
  return out;
}

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

}  // namespace

SpillDir::SpillDir() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program sets the environment
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string pattern = joinPath(base, "ferrowain-catch-up.XXXXXX");
  // mkdtemp replaces the X's in pattern itself, and the directory it makes is open to its owner
  // only.
  if (mkdtemp(pattern.data()) == nullptr) throw osError("mkdtemp", base, errno);
  path_ = pattern;
}

// rmdir removes only an empty directory, so the spill files must be gone by now.
SpillDir::~SpillDir() { rmdir(path_.c_str()); }

ChangeSpill::ChangeSpill(const SpillDir& dir, std::size_t index, std::size_t columns)
    : file_(joinPath(dir.path(), "table-" + std::to_string(index) + ".db")), columns_(columns) {
  db_ = sql::SqliteDb::open(file_, sql::SqliteDb::Mode::Create);
  // A scratch file: a crash loses nothing the next run would not find again.
  db_.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA temp_store=FILE");
  // The v columns have no declared type, so SQLite converts nothing: the text '1' stays text.
  db_.exec("CREATE TABLE deleted (" + columnList(columns) + "); CREATE TABLE upserted (op INTEGER, " +
           columnList(columns) + "); BEGIN");
  insertDeleted_ = std::make_unique<sql::SqliteStmt>(
      db_.prepare("INSERT INTO deleted VALUES (" + placeholders(columns) + ")"));
  insertUpserted_ = std::make_unique<sql::SqliteStmt>(
      db_.prepare("INSERT INTO upserted VALUES (?," + placeholders(columns) + ")"));
  owned_.resize(columns);
}

ChangeSpill::~ChangeSpill() {
  // The statements go before the connection they belong to is closed.
  insertDeleted_.reset();
  insertUpserted_.reset();
  db_.close();
  unlink(file_.c_str());
}

void ChangeSpill::put(sql::SqliteStmt& insert, int first, const std::vector<sql::ValueView>& row) {
  for (std::size_t i = 0; i < columns_; ++i) {
    const sql::ValueView& v = row[i];
    // owned_ is reused from row to row and holds the bytes until the step is done.
    sql::Value& o = owned_[i];
    o.kind = v.kind;
    o.b = v.b;
    o.i = v.i;
    o.f = v.f;
    o.s.assign(v.s.data(), v.s.size());
    insert.bindValue(first + static_cast<int>(i), o);
  }
  insert.step();
  insert.reset();
}

void ChangeSpill::deleted(const std::vector<sql::ValueView>& olderRow) { put(*insertDeleted_, 1, olderRow); }

void ChangeSpill::upserted(const std::vector<sql::ValueView>& newerRow, bool inserted) {
  // The row's op is 1 for an insert and 2 for an update; it takes the first parameter, so the
  // values start at 2.
  insertUpserted_->bind(1, int64_t{inserted ? 1 : 2});
  put(*insertUpserted_, 2, newerRow);
}

void ChangeSpill::finish() {
  // No row may be added after this, as both inserts are gone.
  insertDeleted_.reset();
  insertUpserted_.reset();
  db_.exec("COMMIT");
}

sql::SqliteStmt ChangeSpill::deletedRows() {
  // Rows are only ever appended, so rowid order is the order found. The statement must be dropped
  // before this object is.
  return db_.prepare("SELECT " + columnList(columns_) + " FROM deleted ORDER BY rowid");
}

sql::SqliteStmt ChangeSpill::upsertedRows() {
  return db_.prepare("SELECT " + columnList(columns_) + " FROM upserted ORDER BY rowid");
}

}  // namespace ferrowain::catchup
