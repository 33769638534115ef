/*
 * Opens stores on a real PostgreSQL database and checks the stages of an opening by what they
 * leave behind. Without a supplied blob store the artifacts directory is made first; then come a
 * connection, the advisory lock, one transaction with the pending migrations, and the unlock. With
 * a supplied blob store the directory is made last. The message returned by openError() tells
 * where an opening stopped, while db() inspects tables, locks and sessions from outside the store.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "blobstore/local.h"
#include "common/fs.h"
#include "support/pg_fixture.h"
#include "support/temp_dir.h"

namespace ferrowain::store {
namespace {

using testing::PgTest;

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only Error is turned into text; anything else escapes, which in the threads below would end the
// whole process. An empty result means success.
std::string openError(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

class StoreOpenTest : public PgTest {
 protected:
  testing::TempDir tmp;
};

TEST_F(StoreOpenTest, EmptyDatabaseGetsEveryVersionInOneRun) {
  std::string dir = tmp.file("snap/migrate-artifacts");
  auto store = openPostgres(db().dsn(), dir);
  EXPECT_TRUE(isDir(dir));
  EXPECT_EQ(store->dialect().name(), "postgres");
  EXPECT_EQ(store->dataDir(), dir);
  EXPECT_EQ(store->q("VALUES (?, ?)"), "VALUES ($1, $2)");
  EXPECT_EQ(db().scalar("SELECT count(*) || ' ' || min(version) || ' ' || max(version) FROM schema_migrations"),
            "25 1 25");
  EXPECT_EQ(db().scalar("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"), "43");
  // The fraction is optional, has at most nine digits and may not end in zero: seconds written
  // 05.12Z match, 05.120Z do not.
  std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)");
  auto stamps = db().rows("SELECT applied_at FROM schema_migrations ORDER BY version");
  for (const auto& at : stamps) EXPECT_TRUE(std::regex_match(at, iso)) << at;
  // One run, one transaction: every row carries the same transaction id.
  EXPECT_EQ(db().scalar("SELECT count(DISTINCT xmin::text) FROM schema_migrations"), "1");
  // No vector extension on this server: version 25 still succeeds, without vec_pg.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = 'knowledge_vectors' "
                        "AND column_name = 'vec_pg'"),
            "0");
  EXPECT_EQ(db().scalar("SELECT name FROM schema_migrations WHERE version = 25"), "vector_identity_pgvector");

  sql::PoolLimits l = store->db().limits();
  EXPECT_EQ(l.maxOpen, 16);
  EXPECT_EQ(l.maxIdle, 8);
  EXPECT_EQ(l.maxIdleTime, std::chrono::seconds(300));
  EXPECT_EQ(l.maxLifetime, std::chrono::seconds(0));
  EXPECT_EQ(store->pool().maxOpenConn, 16);
  EXPECT_EQ(store->db().queryInt("SELECT count(*) FROM schema_migrations"), 25);

  store->close();
  EXPECT_THROW(store->db().acquire(), Error);
  EXPECT_EQ(db().otherSessionsSettled(), "0");

  // A second opening finds everything recorded and applies nothing.
  auto again = openPostgres(db().dsn(), dir);
  EXPECT_EQ(db().rows("SELECT applied_at FROM schema_migrations ORDER BY version"), stamps);
  again->close();
}

TEST_F(StoreOpenTest, PoolOptionsReachThePool) {
  // In order: open connections, idle connections, idle seconds, lifetime seconds, query timeout in
  // seconds.
  PoolOptions opts{3, 2, 60, 120, 0};
  auto store = openPostgresWithOptions(db().dsn(), tmp.file("a"), opts, nullptr);
  sql::PoolLimits l = store->db().limits();
  EXPECT_EQ(l.maxOpen, 3);
  EXPECT_EQ(l.maxIdle, 2);
  EXPECT_EQ(l.maxIdleTime, std::chrono::seconds(60));
  EXPECT_EQ(l.maxLifetime, std::chrono::seconds(120));
  store->close();

  // Negative values act as if unset: -1 open connections gives the default 16, a lifetime of -5
  // gives 0, and a timeout of -1 leaves statement_timeout at 0, which is off.
  auto neg = openPostgresWithOptions(db().dsn(), tmp.file("b"), PoolOptions{-1, 0, 0, -5, -1}, nullptr);
  l = neg->db().limits();
  EXPECT_EQ(l.maxOpen, 16);
  EXPECT_EQ(l.maxLifetime, std::chrono::seconds(0));
  EXPECT_EQ(neg->db().queryInt("SELECT setting::int FROM pg_settings WHERE name = 'statement_timeout'"), 0);
  neg->close();
}

TEST_F(StoreOpenTest, QueryTimeoutBecomesTheServersStatementTimeout) {
  // Keyword form, URL, and URL that already carries a parameter: the timeout has to reach the
  // server through each of them.
  for (const std::string& dsn : {db().dsn(), db().url(), db().url() + "?sslmode=disable"}) {
    auto store = openPostgresWithOptions(dsn, tmp.file("a"), PoolOptions{0, 0, 0, 0, 1}, nullptr);
    // Several connections, all of them with the setting.
    auto a = store->db().acquire();
    auto b = store->db().acquire();
    for (auto* c : {&a, &b}) {
      std::vector<sql::Value> r;
      ASSERT_TRUE((*c)->queryRow("SHOW statement_timeout", {}, r));
      EXPECT_EQ(r[0].s, "1s") << dsn;
    }
    store->close();
  }
}

TEST_F(StoreOpenTest, UnusableConnectionFailsAtTheLock) {
  struct Case {
    std::string dsn, want;
  } cases[] = {
      {"host=127.0.0.1 port=1 connect_timeout=5", "migrate lock: connection to server at \"127.0.0.1\", port 1 failed"},
      {"host=127.0.0.1 password='unterminated", "migrate lock: invalid connection string: unterminated quoted string"},
      {"postgres://u:pw@[::1/x", "migrate lock: invalid connection string"},
      {db().dsn() + " user=nobody_here", "migrate lock: connection to server at"},
  };
  for (const auto& c : cases) {
    std::string err = openError([&] { openPostgres(c.dsn, tmp.file("x")); });
    // Only the start is compared, since the rest is the client library's wording and may vary; the
    // next check wants the message on a single line.
    EXPECT_EQ(err.rfind(c.want, 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  }
  EXPECT_EQ(db().otherSessionsSettled(), "0");
}

TEST_F(StoreOpenTest, UncreatableArtifactsDirectoryStopsBeforeAnyConnection) {
  testing::writeFile(tmp.file("plain"), "x");
  std::string dir = tmp.file("plain/artifacts");
  // The expected text comes from makeDirs itself, run on the same path, which fails because plain
  // is a regular file.
  std::string mkdirError = openError([&] { makeDirs(dir, 0755); });
  ASSERT_NE(mkdirError, "");
  // The server is unreachable: had opening tried to connect, the error would say so.
  EXPECT_EQ(openError([&] { openPostgres("host=127.0.0.1 port=1", dir); }), mkdirError);
  EXPECT_EQ(openError([&] { openPostgres(db().dsn(), dir); }), mkdirError);
  EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'schema_migrations'"), "0");
}

TEST_F(StoreOpenTest, SuppliedBlobStoreDirectoryComesAfterTheMigration) {
  auto blobs = std::shared_ptr<blobstore::Store>(blobstore::newLocal(tmp.file("elsewhere")));
  std::string dir = tmp.file("artifacts");
  // With an unreachable server the error is now the lock's and the directory is absent, the
  // reverse of the order without a blob store.
  std::string err = openError([&] { openPostgresWithOptions("host=127.0.0.1 port=1", dir, {}, blobs); });
  EXPECT_EQ(err.rfind("migrate lock: ", 0), 0u) << err;
  EXPECT_FALSE(isDir(dir));
  auto store = openPostgresWithOptions(db().dsn(), dir, {}, blobs);
  EXPECT_TRUE(isDir(dir));
  EXPECT_EQ(&store->blobs(), blobs.get());
  store->close();
}

TEST_F(StoreOpenTest, SingleConnectionPoolStillMigrates) {
  // With one connection the lock and the migration must share it: a second request made while the
  // first is held could not be met.
  auto store = openPostgresWithOptions(db().dsn(), tmp.file("a"), PoolOptions{1, 1, 0, 0, 0}, nullptr);
  EXPECT_EQ(store->db().queryInt("SELECT count(*) FROM schema_migrations"), 25);
  EXPECT_EQ(store->db().openCount(), 1);
  store->close();
}

TEST_F(StoreOpenTest, ConcurrentOpeningsTakeTurns) {
  constexpr int kOpeners = 4;
  // Sized up front so that each thread writes its own element; they are read only after the joins,
  // so no mutex is needed.
  std::vector<std::string> errors(kOpeners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpeners; ++i) {
    threads.emplace_back([&, i] {
      errors[static_cast<std::size_t>(i)] = openError([&] {
        auto s = openPostgres(db().dsn(), tmp.file("a" + std::to_string(i)));
        s->close();
      });
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // One transaction id over 25 distinct versions: a single opener did the work, and the others
  // found it recorded when their turn came.
  EXPECT_EQ(db().scalar("SELECT count(*) || ' ' || count(DISTINCT version) || ' ' || count(DISTINCT xmin::text) FROM "
                        "schema_migrations"),
            "25 25 1");
}

TEST_F(StoreOpenTest, WaitsForTheAdvisoryLockHolder) {
  auto holder = sql::PgConnection::connect(db().dsn());
  holder->exec(Store::kLockSQL);
  // Starts non-empty, so the later comparison with an empty string shows that the opener really
  // ran to its end without an error.
  std::string err = "not done";
  std::thread opener([&] {
    err = openError([&] { openPostgres(db().dsn(), tmp.file("a"))->close(); });
  });
  // Wait until the opener is queued behind the lock, then let it go.
  const std::string here = " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";
  // An unlock before the opener had asked for the lock would let the test pass without a wait.
  while (db().scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted" + here) != "1")
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'schema_migrations'"), "0");
  holder->exec(Store::kUnlockSQL);
  opener.join();
  EXPECT_EQ(err, "");
  EXPECT_EQ(db().scalar("SELECT count(*) FROM schema_migrations"), "25");
  // The lock was given back.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'" + here), "0");
}

TEST_F(StoreOpenTest, VersionTwoRenumbersEventsPerConversation) {
  // Only the first real migration, so that events can be filled in before version 2 has run.
  std::vector<Migration> baseline = {migrations()[0]};
  openPostgresWithOptions(db().dsn(), tmp.file("a"), {}, nullptr, baseline)->close();
  // Global seq values 3, 5 for conversation A and 4, 9, 10 for B.
  db().exec(
      "INSERT INTO events(seq, conversation_id, ts, v, type, payload) VALUES "
      "(3, 'A', 't3', 1, 'x', 'a1'), (5, 'A', 't5', 1, 'x', 'a2'), (4, 'B', 't4', 1, 'x', 'b1'), "
      "(9, 'B', 't9', 1, 'x', 'b2'), (10, 'B', 't10', 1, 'x', 'b3')");
  // Version 2 counts from 1 in each conversation, keeping the old order: A's 3, 5 become 1, 2 and
  // B's 4, 9, 10 become 1, 2, 3. The payloads show which row got which number.
  openPostgres(db().dsn(), tmp.file("a"))->close();
  EXPECT_EQ(db().rows("SELECT conversation_id || seq || payload FROM events ORDER BY conversation_id, seq"),
            (std::vector<std::string>{"A1a1", "A2a2", "B1b1", "B2b2", "B3b3"}));
}

}  // namespace
}  // namespace ferrowain::store
