/*
 * Runs mostly made-up migration registries against a real PostgreSQL database and compares its
 * state before and after. Tests open a store, which applies the pending versions, or call
 * migrate() again on a store that is already open. The db() connection works from outside: it
 * plants version rows, drops tables and takes the text snapshots. Error texts are compared whole,
 * so their prefixes tell where a run stopped: at the lock, the check of recorded versions, a
 * statement, the version row or the commit.
 */
#include <gtest/gtest.h>

#include "store/store.h"
#include "support/store_seam.h"
#include "support/pg_fixture.h"
#include "support/temp_dir.h"

namespace ferrowain::store {
namespace {

using testing::PgTest;

// The sqlite entry is filler: it keeps another dialect present, so an error about a missing
// dialect can only concern postgres.
Migration entry(int64_t version, const std::string& name, std::vector<std::string> postgres) {
  Migration m{version, name, {}, {}};
  m.up["postgres"] = std::move(postgres);
  m.up["sqlite"] = {"SELECT 1"};
  return m;
}

class StoreMigrateTest : public PgTest {
 protected:
  std::unique_ptr<Store> open(const std::vector<Migration>& reg, PoolOptions opts = {}) {
    return openPostgresWithOptions(db().dsn(), tmp.file("artifacts"), opts, nullptr, reg);
  }
  // An empty result means the opening succeeded; the store is closed at once so that its sessions
  // do not linger.
  std::string openError(const std::vector<Migration>& reg, PoolOptions opts = {}) {
    try {
      open(reg, opts)->close();
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }
  // Every table with its rows' text, and the migration rows: what a failed run must leave as it was.
  std::string snapshot() {
    std::string out;
    for (const auto& t : db().rows("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1")) out += t + ";";
    // Selecting from a missing table would throw, so the rows are read only where the table
    // exists; an empty database gives an empty string.
    if (db().scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'schema_migrations'") == "1")
      for (const auto& r : db().rows("SELECT version || name || applied_at FROM schema_migrations ORDER BY 1")) out += r + ";";
    return out;
  }
  // Nothing of a run may outlive it: no advisory lock, no session.
  void expectNothingHeld() {
    EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = (SELECT oid "
                          "FROM pg_database WHERE datname = current_database())"),
              "0");
    EXPECT_EQ(db().otherSessionsSettled(), "0");
  }
  std::vector<Migration> three = {entry(1, "one", {"CREATE TABLE IF NOT EXISTS a (x int)"}),
                                  entry(2, "two", {"CREATE TABLE IF NOT EXISTS b (x int)"}),
                                  entry(3, "three", {"CREATE TABLE IF NOT EXISTS c (x int)"})};
  testing::TempDir tmp;
};

TEST_F(StoreMigrateTest, RefusesVersionsThisBuildDoesNotKnow) {
  // Version 1 is recorded too, so with 0 the highest recorded version is 1, within the known 3,
  // and the opening is still refused: each recorded version has to be known, not just the highest.
  for (int64_t recorded : {int64_t{0}, int64_t{4}, int64_t{99}}) {
    db().exec("DROP TABLE IF EXISTS schema_migrations, a, b, c");
    // Applies version 1 alone, leaving 2 and 3 pending; had the refused run applied them, b and c
    // would show in the snapshot.
    open({three[0]})->close();
    db().exec("INSERT INTO schema_migrations VALUES (" + std::to_string(recorded) + ", 'future', 'x')");
    std::string before = snapshot();
    EXPECT_EQ(openError(three), "migrate: 数据库 schema 版本 v" + std::to_string(recorded) +
                                    " 超出本构建（最高 v3）；拒绝启动，请升级二进制");
    EXPECT_EQ(snapshot(), before);
    expectNothingHeld();
  }
  // With the real registry, one above the newest.
  db().exec("DROP TABLE IF EXISTS schema_migrations, a, b, c");
  open({three[0]})->close();
  db().exec("INSERT INTO schema_migrations VALUES (26, 'future', 'x')");
  EXPECT_EQ(openError(migrations()),
            "migrate: 数据库 schema 版本 v26 超出本构建（最高 v25）；拒绝启动，请升级二进制");
}

TEST_F(StoreMigrateTest, EmptyRegistryOnlyCreatesTheVersionTable) {
  open({})->close();
  EXPECT_EQ(snapshot(), "schema_migrations;");
  db().exec("INSERT INTO schema_migrations VALUES (1, 'one', 'x')");
  EXPECT_EQ(openError({}), "migrate: 数据库 schema 版本 v1 超出本构建（最高 v0）；拒绝启动，请升级二进制");
}

TEST_F(StoreMigrateTest, FailuresLeaveTheDatabaseAsItWas) {
  // Here the postgres key is absent, while entry() with an empty list stores the key without
  // statements; both must give the same error.
  Migration noDialect{3, "three", {}, {}};
  noDialect.up["sqlite"] = {"SELECT 1"};
  // The cases differ in the step that breaks. For the version row, the migration's own INSERT
  // takes key 3, so the run's registration of version 3 collides with it. For the commit, the
  // deferred foreign key lets the 7 in without a parent row until COMMIT checks it.
  struct Case {
    const char* name;
    Migration last;
    std::string want;
  } cases[] = {
      {"statement fails", entry(3, "three", {"INSERT INTO a VALUES (1)", "SELECT * FROM nope"}),
       "migrate v3 (three): relation \"nope\" does not exist"},
      {"dialect missing", noDialect, "migrate: v3 three 缺少 postgres 方言"},
      {"dialect empty", entry(3, "three", {}), "migrate: v3 three 缺少 postgres 方言"},
      {"version row refused", entry(3, "three", {"INSERT INTO schema_migrations VALUES (3, 'x', 'y')"}),
       "migrate v3 (three) 版本登记: duplicate key value violates unique constraint \"schema_migrations_pkey\""},
      // A commit that fails is reported as it is, without a prefix.
      {"commit fails",
       entry(3, "three",
             {"CREATE TABLE p (id int PRIMARY KEY)", "CREATE TABLE r (p int REFERENCES p DEFERRABLE INITIALLY DEFERRED)",
              "INSERT INTO r VALUES (7)"}),
       "insert or update on table \"r\" violates foreign key constraint \"r_p_fkey\""},
  };
  for (const auto& c : cases) {
    db().exec("DROP TABLE IF EXISTS schema_migrations, a, b, c");
    EXPECT_EQ(openError({three[0], three[1], c.last}), c.want) << c.name;
    // Versions 1 and 2 of the same run are gone too, with the version table it created.
    EXPECT_EQ(snapshot(), "") << c.name;
    expectNothingHeld();
  }
}

TEST_F(StoreMigrateTest, InjectedFaultRollsBackTheRunOnce) {
  auto store = open(three);
  // Nothing pending: an armed fault stays armed.
  StoreTestSeam::armMigrateFault(*store, Error("boom"));
  store->migrate();
  // Makes versions 2 and 3 pending again; the fault then strikes at 2, the first of them, and
  // neither may leave a trace.
  db().exec("DELETE FROM schema_migrations WHERE version >= 2; DROP TABLE b, c");
  std::string before = snapshot();
  try {
    store->migrate();
    ADD_FAILURE() << "fault not raised";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "migrate v2 (two) 注入故障: boom");
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(StoreTestSeam::takeMigrateFault(*store).has_value());
  store->migrate();
  EXPECT_EQ(db().rows("SELECT version FROM schema_migrations ORDER BY 1"), (std::vector<std::string>{"1", "2", "3"}));
  // The first 24 characters are the table list; the version rows after them contain applied_at,
  // which differs from run to run.
  EXPECT_EQ(snapshot().substr(0, 24), "a;b;c;schema_migrations;");
  store->close();
}

TEST_F(StoreMigrateTest, StatementsPassThroughPlaceholderRewriting) {
  // The ? is rewritten even inside a quoted literal, so a migration's text cannot keep one as it
  // is.
  open({entry(1, "one", {"CREATE TABLE q (x text DEFAULT '?')"})})->close();
  EXPECT_EQ(db().scalar("SELECT column_default FROM information_schema.columns WHERE table_name = 'q'"), "'$1'::text");
}

TEST_F(StoreMigrateTest, LockStatementFailureIsALockError) {
  auto holder = sql::PgConnection::connect(db().dsn());
  holder->exec(Store::kLockSQL);
  // The statement timeout bounds the wait for the lock.
  EXPECT_EQ(openError(three, PoolOptions{0, 0, 0, 0, 1}), "migrate lock: canceling statement due to statement timeout");
  EXPECT_EQ(snapshot(), "");
  // The holder's own lock and session would be counted as left over, so its connection goes first.
  holder.reset();
  expectNothingHeld();
}

// A dialect by another name that writes PostgreSQL placeholders.
class OtherDialect : public Dialect {
 public:
  std::string name() const override { return "other"; }
  std::string rebind(std::string_view q) const override { return postgresDialect().rebind(q); }
};

TEST_F(StoreMigrateTest, NonPostgresDialectRunsWithoutTheLock) {
  auto holder = sql::PgConnection::connect(db().dsn());
  holder->exec(Store::kLockSQL);
  // The lock is held elsewhere, yet a store of another dialect does not wait for it.
  std::vector<Migration> reg = three;
  // Statements are looked up by the dialect's name, so without this copy the run would find none
  // for "other".
  for (auto& m : reg) m.up["other"] = m.up["postgres"];
  OtherDialect dialect;
  Store other(std::make_unique<sql::PgPool>(db().dsn(), sql::PoolLimits{4, 4, {}, {}}), dialect, tmp.path(), nullptr,
              PoolOptions{}.effective(), reg);
  other.migrate();
  EXPECT_EQ(db().scalar("SELECT count(*) FROM schema_migrations"), "3");
  other.close();
}

}  // namespace
}  // namespace ferrowain::store
