/*
 * Checks how the store fills in pool settings, extends connection strings, rewrites placeholders
 * and tells a busy error, all without opening a database. Most tests walk a table of inputs paired
 * with the exact result wanted. The one piece of shared state is DefaultPGPool, which effective()
 * consults on each call, so a test that changes it has to put it back.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/error.h"
#include "store/busy.h"
#include "store/dialect.h"
#include "store/pool_options.h"

namespace ferrowain::store {
namespace {

TEST(StorePoolOptions, ZeroAndNegativeTakeTheDefaults) {
  struct Case {
    PoolOptions in, want;
  } cases[] = {
      {{0, 0, 0, 0, 0}, {16, 8, 300, 0, 0}},
      {{-1, -1, -1, -5, -1}, {16, 8, 300, -5, -1}},  // lifetime and timeout stay "none"
      {{3, 2, 60, 120, 30}, {3, 2, 60, 120, 30}},
      {{1, 40, 1, 1, 1}, {1, 40, 1, 1, 1}},
  };
  // The first three settings treat zero and negative as unset, while the last two pass through, so
  // -5 stays -5. An idle limit of 40 over an open limit of 1 is not cut down either.
  for (const auto& c : cases) {
    PoolOptions got = c.in.effective();
    EXPECT_EQ(got.maxOpenConn, c.want.maxOpenConn);
    EXPECT_EQ(got.maxIdleConn, c.want.maxIdleConn);
    EXPECT_EQ(got.connMaxIdleTimeSec, c.want.connMaxIdleTimeSec);
    EXPECT_EQ(got.connMaxLifetimeSec, c.want.connMaxLifetimeSec);
    EXPECT_EQ(got.queryTimeoutSec, c.want.queryTimeoutSec);
  }
}

TEST(StorePoolOptions, DefaultsAreReadAtTheMomentOfTheCall) {
  PoolOptions saved = DefaultPGPool;
  DefaultPGPool.maxOpenConn = 3;
  DefaultPGPool.connMaxIdleTimeSec = 9;
  PoolOptions got = PoolOptions{}.effective();
  // Restored before the checks, so that later tests in the same process see the usual defaults.
  DefaultPGPool = saved;
  EXPECT_EQ(got.maxOpenConn, 3);
  EXPECT_EQ(got.maxIdleConn, 8);
  EXPECT_EQ(got.connMaxIdleTimeSec, 9);
}

// A string with "://" is extended as a URL whatever its scheme: "?" if it has none yet, otherwise
// "&", even right after a bare trailing "?". Other strings take a space as separator, and blank
// ones are replaced by the parameter. An earlier setting of the same name is kept, not replaced.
TEST(StoreRuntimeParam, AppendsToEveryForm) {
  struct Case {
    std::string dsn, want;
  } cases[] = {
      {"postgres://u@h/db", "postgres://u@h/db?statement_timeout=30000"},
      {"postgres://u@h/db?sslmode=disable", "postgres://u@h/db?sslmode=disable&statement_timeout=30000"},
      {"postgres://u@h/db?", "postgres://u@h/db?&statement_timeout=30000"},
      {"host=h dbname=d", "host=h dbname=d statement_timeout=30000"},
      {"  host=h  ", "  host=h   statement_timeout=30000"},
      {"", "statement_timeout=30000"},
      {"   ", "statement_timeout=30000"},
      {"\t\n", "statement_timeout=30000"},
      {"host=h statement_timeout=5", "host=h statement_timeout=5 statement_timeout=30000"},
      {"weird://x", "weird://x?statement_timeout=30000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appendPGRuntimeParam(c.dsn, "statement_timeout", "30000"), c.want) << c.dsn;
  }
  EXPECT_EQ(appendPGRuntimeParam("", "k", "a b"), "k=a b");  // nothing is escaped
}

// The rewriting does not parse SQL: a "?" inside a quoted literal takes a number too, so the real
// placeholder after it becomes $2.
TEST(StoreDialect, PostgresNumbersPlaceholders) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"INSERT INTO t(a,b,c) VALUES(?,?,?)", "INSERT INTO t(a,b,c) VALUES($1,$2,$3)"},
      {"SELECT '?' , ?", "SELECT '$1' , $2"},
      {"SELECT $1", "SELECT $1"},
      {"SELECT 'ü' || ?", "SELECT 'ü' || $1"},
      {"", ""},
      {"?????????????", "$1$2$3$4$5$6$7$8$9$10$11$12$13"},
  };
  for (const auto& c : cases) EXPECT_EQ(postgresDialect().rebind(c.in), c.want) << c.in;
  EXPECT_EQ(postgresDialect().name(), "postgres");
  EXPECT_EQ(sqliteDialect().name(), "sqlite");
  EXPECT_EQ(sqliteDialect().rebind("SELECT ?"), "SELECT ?");
}

// Busy is told by SQLite's result code, through prefixes, never by a text.
TEST(StoreBusy, RecognisesTheEnginesBusyCode) {
  // Keeps a copy of the error after withPrefix has changed its text; the result code has to
  // survive both steps. If nothing were thrown, the empty Error would fail the "through a prefix"
  // row.
  Error prefixed = [] {
    try {
      withPrefix("begin: ", [] { throw Error::sqlite("database is locked", SQLITE_BUSY); });
    } catch (const Error& e) {
      return e;
    }
    return Error("");
  }();
  // SQLITE_BUSY_SNAPSHOT is an extended code whose low byte is SQLITE_BUSY, so it counts as busy;
  // SQLITE_LOCKED is a separate primary code and does not.
  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"busy", Error::sqlite("database is locked", SQLITE_BUSY), true},
      {"busy snapshot", Error::sqlite("database is locked", SQLITE_BUSY_SNAPSHOT), true},
      {"busy through a prefix", prefixed, true},
      {"busy in another language", Error::sqlite("Datenbank ist gesperrt", SQLITE_BUSY), true},
      {"table locked", Error::sqlite("database table is locked", SQLITE_LOCKED), false},
      {"other SQLite error", Error::sqlite("disk I/O error", SQLITE_IOERR), false},
      {"busy text without a code", Error("migrate: database is locked (5) (SQLITE_BUSY)"), false},
      {"a server's lock error", Error::postgres("database is locked", "55P03"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBusy(c.err), c.want) << c.name;
  EXPECT_EQ(prefixed.what(), std::string("begin: database is locked"));
  EXPECT_FALSE(isBusy(std::runtime_error("database is locked")));
  EXPECT_FALSE(isBusy(nullptr));
}

}  // namespace
}  // namespace ferrowain::store
