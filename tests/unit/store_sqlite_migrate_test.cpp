/*
 * Runs the SQLite migration runner on real database files, from the built-in registry to small
 * made-up ones, and checks what is applied, rolled back, refused or retried. Tests build entries
 * with entry(), call migrateSqlite and read the outcome back through column() and schemaText().
 * The sleep callback handed to the runner lets the retry tests record the waits without spending
 * them, and doubles as the place where a lock can be released between two attempts. The lock tests
 * need a second connection that holds its write transaction before the runner starts.
 */
#include "store/sqlite_migrate.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <regex>
#include <thread>

#include "support/temp_dir.h"

namespace ferrowain::store {
namespace {

using namespace std::chrono_literals;
using sql::SqliteDb;

// The postgres statements are a stand-by so that both dialects are present. An empty sqlite list
// still creates the "sqlite" key, which differs from a Migration whose map lacks it.
Migration entry(int64_t version, const std::string& name, std::vector<std::string> sqlite,
                std::vector<std::string> postgres = {"SELECT 1"}) {
  Migration m{version, name, {}, {}};
  m.up["sqlite"] = std::move(sqlite);
  m.up["postgres"] = std::move(postgres);
  return m;
}

// Takes the first column of each row as text, so integers come back as decimal strings such as
// "22".
std::vector<std::string> column(SqliteDb& db, const std::string& sql) {
  std::vector<std::string> out;
  sql::SqliteStmt st = db.prepare(sql);
  while (st.step()) out.emplace_back(st.columnText(0));
  return out;
}

// Gives a snapshot to compare before and after a run: the schema objects by name, then the
// recorded versions. A database with no objects gives an empty string.
std::string schemaText(SqliteDb& db) {
  std::string out;
  for (const auto& s : column(db, "SELECT type || ' ' || name FROM sqlite_master ORDER BY name")) out += s + "\n";
  // Preparing a SELECT on a table that does not exist is an error, so its presence is looked up
  // first.
  if (db.queryInt("SELECT count(*) FROM sqlite_master WHERE name = 'schema_migrations'") == 0) return out;
  for (const auto& s : column(db, "SELECT version || ' ' || name FROM schema_migrations ORDER BY version"))
    out += s + "\n";
  return out;
}

class SqliteMigrateTest : public ::testing::Test {
 protected:
  // Each call makes a new connection to the same file, which lets one test hold two connections
  // that compete for its lock.
  SqliteDb open() { return SqliteDb::open(dir.file("db.sqlite"), SqliteDb::Mode::Create); }
  // Returns the message of the Error, or an empty string if the run succeeds. The callback does
  // nothing, so a retry would not slow the test; exceptions of another type pass through and fail
  // it.
  std::string failure(SqliteDb& db, const std::vector<Migration>& reg) {
    try {
      migrateSqlite(db, reg, [](std::chrono::milliseconds) {});
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }
  // As a base class member it is destroyed after the connections that a derived fixture holds on
  // its files.
  testing::TempDir dir;
};

TEST_F(SqliteMigrateTest, RegistryBuildsTheSourceSchemaOnce) {
  SqliteDb db = open();
  migrateSqlite(db);
  // The full-text table and its helper tables share the knowledge_fts prefix and are left out
  // here; the virtual table itself is looked up below.
  EXPECT_EQ(db.queryInt("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND "
                        "name NOT LIKE 'knowledge_fts%'"),
            43);  // the backend's 42 tables and schema_migrations
  EXPECT_EQ(db.queryInt("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 2);
  EXPECT_EQ(db.queryInt("SELECT count(*) FROM sqlite_master WHERE name = 'knowledge_fts'"), 1);
  auto versions = column(db, "SELECT version FROM schema_migrations ORDER BY rowid");
  ASSERT_EQ(versions.size(), 25u);
  for (int v = 1; v <= 25; ++v) EXPECT_EQ(versions[static_cast<std::size_t>(v - 1)], std::to_string(v));
  // The fraction is optional, has at most nine digits and may not end in zero: ".5Z" matches,
  // ".50Z" does not.
  std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)");
  for (const auto& at : column(db, "SELECT applied_at FROM schema_migrations"))
    EXPECT_TRUE(std::regex_match(at, iso)) << at;
  EXPECT_EQ(latestMigrationVersion(), 25);

  // A second run finds everything recorded and changes nothing.
  std::string before = schemaText(db);
  // schemaText leaves out applied_at, so the times are compared on their own to catch rows that
  // were written again.
  auto stamps = column(db, "SELECT applied_at FROM schema_migrations ORDER BY version");
  migrateSqlite(db);
  EXPECT_EQ(schemaText(db), before);
  EXPECT_EQ(column(db, "SELECT applied_at FROM schema_migrations ORDER BY version"), stamps);
}

TEST_F(SqliteMigrateTest, PendingEntriesApplyInListOrder) {
  // The jump from 2 to 5 is deliberate: versions have to rise but need not be consecutive.
  std::vector<Migration> reg = {entry(1, "one", {"CREATE TABLE a (x INTEGER)"}),
                                entry(2, "two", {"INSERT INTO a VALUES (2)", "INSERT INTO a VALUES (22)"}),
                                entry(5, "five", {"INSERT INTO a VALUES (5)"})};
  SqliteDb db = open();
  // Records version 1 alone. The second run must skip it, because repeating its CREATE TABLE would
  // fail.
  migrateSqlite(db, {reg[0]});
  migrateSqlite(db, reg);
  // Rows come back in the order of insertion, which shows that the statements within entry 2 ran
  // in list order as well.
  EXPECT_EQ(column(db, "SELECT x FROM a ORDER BY rowid"), (std::vector<std::string>{"2", "22", "5"}));
  EXPECT_EQ(column(db, "SELECT version || ':' || name FROM schema_migrations ORDER BY rowid"),
            (std::vector<std::string>{"1:one", "2:two", "5:five"}));
  EXPECT_EQ(latestMigrationVersion(reg), 5);
  EXPECT_EQ(latestMigrationVersion({}), 0);
}

TEST_F(SqliteMigrateTest, FailuresRollBackTheWholeRun) {
  std::vector<Migration> base = {entry(1, "one", {"CREATE TABLE a (x INTEGER)"}),
                                 entry(2, "two", {"INSERT INTO a VALUES (2)"})};
  // Copies base for each case, so two good entries run ahead of the failing one and leave work to
  // be undone.
  auto with = [&](Migration extra) {
    auto r = base;
    r.push_back(std::move(extra));
    return r;
  };
  // Has no "sqlite" key at all; the "dialect empty" case has the key with no statements. Both must
  // give the same message.
  Migration noDialect{3, "three", {}, {}};
  noDialect.up["postgres"] = {"SELECT 1"};
  // In "version row refused" the entry's own statement inserts version 3, so the runner's later
  // insert of the same version breaks the unique constraint after the migration's statements have
  // succeeded.
  struct Case {
    const char* name;
    std::vector<Migration> reg;
    std::string want;
  } cases[] = {
      {"statement fails", with(entry(3, "three", {"INSERT INTO a VALUES (3)", "BOGUS"})),
       "migrate v3 (three): near \"BOGUS\": syntax error"},
      {"dialect missing", with(noDialect), "migrate: v3 three 缺少 sqlite 方言"},
      {"dialect empty", with(entry(3, "three", {})), "migrate: v3 three 缺少 sqlite 方言"},
      {"version row refused",
       with(entry(3, "three", {"INSERT INTO schema_migrations VALUES (3, 'x', 'y')"})),
       "migrate v3 (three) 版本登记: UNIQUE constraint failed: schema_migrations.version"},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    SqliteDb db = SqliteDb::open(d.file("db"), SqliteDb::Mode::Create);
    EXPECT_EQ(failure(db, c.reg), c.want) << c.name;
    // Nothing of the run stays, not even the version table it created.
    EXPECT_EQ(schemaText(db), "") << c.name;
    EXPECT_NE(sqlite3_get_autocommit(db.raw()), 0) << c.name;  // no transaction left open
  }
}

TEST_F(SqliteMigrateTest, RefusesVersionsThisBuildDoesNotKnow) {
  std::vector<Migration> reg = {entry(1, "one", {"CREATE TABLE a (x INTEGER)"}),
                                entry(3, "three", {"CREATE TABLE c (x INTEGER)"})};
  // The registry knows 1 and 3. The values lie below it, in its gap and above it, so a comparison
  // with the highest version would not be enough: 2 is refused although it is less than 3.
  for (int64_t recorded : {int64_t{0}, int64_t{2}, int64_t{4}, int64_t{-1}}) {
    testing::TempDir d;
    SqliteDb db = SqliteDb::open(d.file("db"), SqliteDb::Mode::Create);
    db.exec(kVersionTableSQL);
    db.exec("INSERT INTO schema_migrations VALUES (" + std::to_string(recorded) + ", 'x', 'y')");
    std::string before = schemaText(db);
    EXPECT_EQ(failure(db, reg), "migrate: 数据库 schema 版本 v" + std::to_string(recorded) +
                                    " 超出本构建（最高 v3）；拒绝启动，请升级二进制");
    // The refusal comes before any pending entry leaves a trace: neither table a nor table c
    // appears.
    EXPECT_EQ(schemaText(db), before);
  }
  // An empty registry only creates the version table, and refuses any recorded version.
  SqliteDb db = open();
  migrateSqlite(db, {});
  EXPECT_EQ(schemaText(db), "table schema_migrations\n");
  db.exec("INSERT INTO schema_migrations VALUES (1, 'x', 'y')");
  EXPECT_EQ(failure(db, {}), "migrate: 数据库 schema 版本 v1 超出本构建（最高 v0）；拒绝启动，请升级二进制");
}

// The begin retry, against a real lock: another connection holds the write
// lock, so BEGIN IMMEDIATE fails with SQLite's own "database is locked".
class SqliteBusyBeginTest : public SqliteMigrateTest {
 protected:
  // WAL mode is stored in the file, so it outlasts init. It is set before the holder begins, since
  // the mode cannot be changed under another connection's lock; afterwards readers can still work
  // beside the writer.
  void SetUp() override {
    SqliteDb init = open();
    init.exec("PRAGMA journal_mode=WAL");
    holder = open();
    holder.exec("BEGIN IMMEDIATE");
  }
  std::vector<Migration> reg = {entry(1, "one", {"CREATE TABLE a (x INTEGER)"})};
  SqliteDb holder;
  // The waits the runner asked for, in order, as recorded by the callbacks.
  std::vector<std::chrono::milliseconds> slept;
};

TEST_F(SqliteBusyBeginTest, RetriesFourTimesWithGrowingSleeps) {
  SqliteDb db = open();
  migrateSqlite(db, reg, [&](std::chrono::milliseconds d) {
    slept.push_back(d);
    if (slept.size() == 4) holder.exec("COMMIT");  // free before the fifth attempt
  });
  // Each wait is 200 ms longer than the last, and the fifth attempt succeeds without another.
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{200ms, 400ms, 600ms, 800ms}));
  EXPECT_EQ(db.queryInt("SELECT count(*) FROM schema_migrations"), 1);
}

TEST_F(SqliteBusyBeginTest, FifthBusyFailureIsReturned) {
  SqliteDb db = open();
  try {
    migrateSqlite(db, reg, [&](std::chrono::milliseconds d) { slept.push_back(d); });
    ADD_FAILURE() << "migrated under a held lock";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "migrate: database is locked");
  }
  // Five attempts have four gaps between them; no wait follows the last failure.
  EXPECT_EQ(slept.size(), 4u);
  holder.exec("COMMIT");
  EXPECT_EQ(db.queryInt("SELECT count(*) FROM sqlite_master WHERE name = 'a'"), 0);
}

TEST_F(SqliteBusyBeginTest, OtherBeginFailuresAreNotRetried) {
  // Frees the lock first, so the failure can come from nothing but the transaction that db itself
  // has open.
  holder.exec("COMMIT");
  SqliteDb db = open();
  db.exec("BEGIN");
  try {
    migrateSqlite(db, reg, [&](std::chrono::milliseconds d) { slept.push_back(d); });
    ADD_FAILURE() << "began inside a transaction";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "migrate: cannot start a transaction within a transaction");
  }
  EXPECT_TRUE(slept.empty());
}

TEST(SqliteMigrateRealSleep, WaitsForALockReleasedMeanwhile) {
  // With the real sleeps: the holder lets go while the runner waits.
  testing::TempDir d;
  SqliteDb holder = SqliteDb::open(d.file("db"), SqliteDb::Mode::Create);
  holder.exec("PRAGMA journal_mode=WAL");
  holder.exec("BEGIN IMMEDIATE");
  // The lock is held for 300 ms, well within the 2000 ms that waits of 200, 400, 600 and 800 ms
  // add up to. The main thread leaves holder alone until the join.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    holder.exec("COMMIT");
  });
  SqliteDb db = SqliteDb::open(d.file("db"), SqliteDb::Mode::Create);
  EXPECT_NO_THROW(migrateSqlite(db, {entry(1, "one", {"CREATE TABLE a (x INTEGER)"})}));
  // Reached even if the migration throws, as EXPECT_NO_THROW catches it; destroying a thread that
  // is still joinable would end the process.
  release.join();
  EXPECT_EQ(db.queryInt("SELECT count(*) FROM schema_migrations"), 1);
}

}  // namespace
}  // namespace ferrowain::store
