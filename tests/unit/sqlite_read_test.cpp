// Reading values when SQLite cannot allocate: a value is either read exactly
// or the read fails; it never comes back as an empty text or a NULL.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "sql/sqlite.h"
#include "support/temp_dir.h"

namespace ferrowain::sql {
namespace {

// Makes the n-th allocation after arm() fail, through SQLite's allocator
// hooks; the default allocator is put back when the test ends.
class FailingAllocator {
 public:
  FailingAllocator() {
    sqlite3_shutdown();
    sqlite3_config(SQLITE_CONFIG_GETMALLOC, &base_);
    sqlite3_mem_methods m = base_;
    m.xMalloc = &FailingAllocator::malloc;
    m.xRealloc = &FailingAllocator::realloc;
    EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &m), SQLITE_OK);
    sqlite3_initialize();
  }
  ~FailingAllocator() {
    disarm();
    sqlite3_shutdown();
    sqlite3_config(SQLITE_CONFIG_MALLOC, &base_);
    sqlite3_initialize();
  }
  void arm(int n) { countdown_ = n; }
  void disarm() { countdown_ = 0; }
  bool fired() const { return fired_; }

 private:
  static bool failNow() {
    if (countdown_ <= 0 || --countdown_ > 0) return false;
    fired_ = true;
    return true;
  }
  static void* malloc(int n) { return failNow() ? nullptr : base_.xMalloc(n); }
  static void* realloc(void* p, int n) { return failNow() ? nullptr : base_.xRealloc(p, n); }

  static inline sqlite3_mem_methods base_{};
  static inline int countdown_ = 0;
  static inline bool fired_ = false;
};

// A UTF-16 database, so that reading a text as UTF-8 has to allocate, and a
// text large enough to live on overflow pages and bypass the small-block
// allocator.
std::string makeDatabase(const std::string& path, const std::string& big) {
  SqliteDb db = SqliteDb::open(path, SqliteDb::Mode::Create);
  db.exec("PRAGMA encoding='UTF-16le'; CREATE TABLE t (id INTEGER PRIMARY KEY, big TEXT, small TEXT, none TEXT)");
  db.prepare("INSERT INTO t VALUES (1, ?1, 'kept', NULL)").bind(1, big).step();
  return path;
}

TEST(SqliteReadUnderMemoryFailure, ValuesAreExactOrTheReadFails) {
  testing::TempDir dir;
  const std::string big(100000, 'x');
  const std::string path = makeDatabase(dir.path() + "/utf16.db", big);
  FailingAllocator alloc;
  SqliteDb db = SqliteDb::open(path, SqliteDb::Mode::ReadOnlyQueries);

  int failures = 0;
  for (bool views : {false, true}) {
    for (int n = 1; n <= 12; ++n) {
      SCOPED_TRACE(::testing::Message() << (views ? "views" : "values") << ", allocation " << n << " fails");
      SqliteStmt st = db.prepare("SELECT id, big, small, none FROM t");
      alloc.arm(n);
      try {
        // Values are checked through views of them, so both readers meet
        // the same expectations.
        std::vector<ValueView> row;
        std::vector<Value> owned;
        if (views) {
          ASSERT_TRUE(st.nextView(row));
        } else {
          ASSERT_TRUE(st.next(owned));
          row.assign(owned.begin(), owned.end());
        }
        alloc.disarm();
        ASSERT_EQ(row.size(), 4u);
        EXPECT_EQ(row[0].i, 1);
        EXPECT_EQ(row[1].kind, Value::Kind::Text);
        EXPECT_TRUE(row[1].s == big) << "read " << row[1].s.size() << " bytes";
        EXPECT_EQ(row[2].s, "kept");
        EXPECT_EQ(row[3].kind, Value::Kind::Null);
      } catch (const Error& e) {
        alloc.disarm();
        EXPECT_NE(std::string(e.what()).find("out of memory"), std::string::npos) << e.what();
        ++failures;
      }
    }
  }
  EXPECT_TRUE(alloc.fired());
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace ferrowain::sql
