// A cause's code survives every layer's context: the helper keeps it, and a
// layer that rewraps (the source's missing table, a count that fails) hands
// it on, so callers can still decide the cause by its code.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/error.h"
#include "source/source.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

TEST(Rewrap, TheCausesCodeStaysBehindTheNewMessage) {
  struct Case {
    const char* name;
    std::exception_ptr cause;
    std::string sqlstate;
    int sqliteCode;
  };
  const Case cases[] = {
      {"server", std::make_exception_ptr(Error::postgres("deadlock detected", "40P01")), "40P01", 0},
      {"sqlite", std::make_exception_ptr(Error::sqlite("database is locked", SQLITE_BUSY_SNAPSHOT)), "",
       SQLITE_BUSY_SNAPSHOT},
      {"plain Error", std::make_exception_ptr(Error("no code")), "", 0},
      {"other exception", std::make_exception_ptr(std::runtime_error("bad")), "", 0},
  };
  for (const Case& c : cases) {
    try {
      std::rethrow_exception(c.cause);
    } catch (const std::exception& e) {
      Error got = rewrapped(e, std::string("ctx: ") + e.what());
      EXPECT_EQ(got.what(), std::string("ctx: ") + e.what()) << c.name;
      EXPECT_EQ(got.sqlstate(), c.sqlstate) << c.name;
      EXPECT_EQ(got.sqliteCode(), c.sqliteCode) << c.name;
    }
    try {
      withPrefix("table t: ", [&] { std::rethrow_exception(c.cause); });
    } catch (const Error& e) {
      EXPECT_EQ(e.sqlstate(), c.sqlstate) << c.name;
      EXPECT_EQ(e.sqliteCode(), c.sqliteCode) << c.name;
    }
  }
}

TEST(Rewrap, TheSourcesOwnContextKeepsSqlitesCode) {
  testing::TempDir t;
  std::string path = t.file("plain.db");
  {
    // No schema_migrations: the source names the table it lacks.
    sql::SqliteDb w = sql::SqliteDb::open(path, sql::SqliteDb::Mode::Create);
    w.exec("CREATE TABLE other (v INTEGER)");
  }
  sql::SqliteDb db = openSourceRO(path);
  try {
    sourceSchemaVersion(db);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlitePrimaryCode(), SQLITE_ERROR) << e.what();
  }
}

}  // namespace
}  // namespace ferrowain
