/*
 * Tests the lending and return of connections through the pool's two counts: openCount covers
 * leased and idle connections, idleCount only those waiting for reuse. A connection goes back when
 * its lease is destroyed or overwritten with an empty one, and the pool then keeps or closes it by
 * its limits, age and state. Server process ids tell whether a connection was reused or replaced,
 * and db() ends sessions from outside the pool.
 */
#include "sql/pg_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/error.h"
#include "sql/pg_transaction.h"
#include "support/pg_fixture.h"

namespace ferrowain::sql {
namespace {

using namespace std::chrono_literals;
using testing::PgTest;

// Identifies the server process behind a connection: equal ids on two leases mean the same session
// was handed out again.
int64_t backendPid(PgConnection& c) {
  std::vector<Value> r;
  c.queryRow("SELECT pg_backend_pid()", {}, r);
  return r[0].i;
}

class PgPoolTest : public PgTest {
 protected:
  // Sets only the two counts; the time limits keep their defaults, and the tests that need them
  // use the pool's setters.
  PoolLimits limits(int64_t maxOpen, int64_t maxIdle) {
    PoolLimits l;
    l.maxOpen = maxOpen;
    l.maxIdle = maxIdle;
    return l;
  }
};

TEST_F(PgPoolTest, ConnectsOnlyWhenAConnectionIsNeeded) {
  // Building the pool must not connect, so an unreachable address raises no error until acquire.
  PgPool bad("host=127.0.0.1 port=1 connect_timeout=5", limits(4, 2));
  EXPECT_EQ(bad.openCount(), 0);
  EXPECT_THROW(bad.acquire(), Error);
  EXPECT_EQ(bad.openCount(), 0);  // a failed connect leaves no count behind

  PgPool pool(db().dsn(), limits(4, 2));
  EXPECT_EQ(pool.openCount(), 0);
  EXPECT_EQ(pool.queryInt("SELECT 40 + $1::int", {Value::integer(2)}), 42);
  EXPECT_EQ(pool.openCount(), 1);
  EXPECT_EQ(pool.idleCount(), 1);
}

TEST_F(PgPoolTest, ReusesIdleConnections) {
  PgPool pool(db().dsn(), limits(4, 2));
  int64_t first;
  {
    auto c = pool.acquire();
    first = backendPid(*c);
  }
  auto c = pool.acquire();
  EXPECT_EQ(backendPid(*c), first);
  EXPECT_EQ(pool.openCount(), 1);
  // The connection is leased again, so it counts as open but not as idle.
  EXPECT_EQ(pool.idleCount(), 0);
}

TEST_F(PgPoolTest, MaxOpenBoundsLeasedConnections) {
  PgPool pool(db().dsn(), limits(2, 2));
  auto a = pool.acquire();
  auto b = pool.acquire();
  try {
    // Must throw at once instead of waiting: both leases belong to this thread, so a wait would
    // never end.
    pool.acquire();
    ADD_FAILURE() << "third lease";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "connection pool exhausted: all 2 connections are in use");
  }
  // Overwriting the lease returns its connection, which frees one of the two places while a is
  // still held.
  b = PgPool::Lease();
  EXPECT_NO_THROW(pool.acquire());
}

// A negative maxIdle keeps nothing, like 0, and a maxOpen of 0 sets no bound, so the last case can
// hold five leases at once. In the first case three connections come back to one idle place, so
// two are closed.
TEST_F(PgPoolTest, MaxIdleBoundsKeptConnections) {
  struct Case {
    int64_t maxOpen, maxIdle, leased, wantIdle;
  } cases[] = {{8, 1, 3, 1}, {8, 0, 2, 0}, {8, -1, 2, 0}, {2, 5, 2, 2}, {0, 3, 5, 3}};
  for (const auto& c : cases) {
    PgPool pool(db().dsn(), limits(c.maxOpen, c.maxIdle));
    {
      std::vector<PgPool::Lease> held;
      for (int i = 0; i < c.leased; ++i) held.push_back(pool.acquire());
      EXPECT_EQ(pool.openCount(), c.leased);
    }
    EXPECT_EQ(pool.idleCount(), c.wantIdle) << c.maxOpen << "/" << c.maxIdle;
    EXPECT_EQ(pool.openCount(), c.wantIdle);
    // Lowering the limit later closes the surplus at once.
    pool.setMaxIdle(0);
    EXPECT_EQ(pool.idleCount(), 0);
  }
}

TEST_F(PgPoolTest, IdleTimeAndLifetimeRetireConnections) {
  PgPool idle(db().dsn(), limits(4, 4));
  idle.setMaxIdleTime(1s);
  int64_t pid;
  {
    auto c = idle.acquire();
    pid = backendPid(*c);
  }
  // Slightly longer than the limit of one second, so the idle connection has expired by the next
  // acquire.
  std::this_thread::sleep_for(1100ms);
  {
    auto c = idle.acquire();
    EXPECT_NE(backendPid(*c), pid);
  }
  // The expired connection must have left the count when its replacement was opened.
  EXPECT_EQ(idle.openCount(), 1);

  PgPool aged(db().dsn(), limits(4, 4));
  aged.setMaxLifetime(1s);
  // Held for the whole wait and never idle, so only its age since connecting can retire it.
  auto c = aged.acquire();
  pid = backendPid(*c);
  std::this_thread::sleep_for(1100ms);
  c = PgPool::Lease();  // too old to go back into the pool
  EXPECT_EQ(aged.idleCount(), 0);
  EXPECT_EQ(aged.openCount(), 0);
}

TEST_F(PgPoolTest, BrokenOrBusyConnectionsAreNotReused) {
  PgPool pool(db().dsn(), limits(4, 4));
  {
    auto c = pool.acquire();
    c->exec("BEGIN");  // left inside a transaction
  }
  EXPECT_EQ(pool.idleCount(), 0);
  EXPECT_EQ(pool.openCount(), 0);
  {
    auto c = pool.acquire();
    int64_t pid = backendPid(*c);
    // Ends the session from outside while it is leased, so the next statement fails and the lease
    // returns a dead connection.
    db().exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    EXPECT_THROW(c->exec("SELECT 1"), Error);
  }
  EXPECT_EQ(pool.openCount(), 0);
  {
    auto c = pool.acquire();
    // Nothing is wrong with this connection; discard alone must keep it out of the pool.
    c.discard();
  }
  EXPECT_EQ(pool.openCount(), 0);
  EXPECT_EQ(pool.queryInt("SELECT 1"), 1);
}

TEST_F(PgPoolTest, IdleConnectionEndedByTheServerIsReplaced) {
  PgPool pool(db().dsn(), limits(4, 4));
  int64_t pid;
  {
    auto c = pool.acquire();
    pid = backendPid(*c);
  }
  db().exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  // The server's last message may take a moment to arrive.
  while (db().scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid)) != "0")
    std::this_thread::sleep_for(10ms);
  // The session died while idle, so no statement has failed on it yet. acquire has to notice this
  // itself and open a new one instead of handing out the dead one.
  auto c = pool.acquire();
  EXPECT_NE(backendPid(*c), pid);
  EXPECT_EQ(pool.openCount(), 1);
}

TEST_F(PgPoolTest, ServesSeveralThreadsAtOnce) {
  // Eight places for eight threads, each using one connection at a time. With fewer, acquire could
  // throw inside a thread, and an exception leaving a thread ends the process.
  PgPool pool(db().dsn(), limits(8, 3));
  std::vector<std::thread> threads;
  std::atomic<int64_t> sum{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The 320 values are all different, so an answer lost or given to the wrong thread twice
      // would most likely change the total of 1,126,240.
      for (int i = 0; i < 40; ++i) sum += pool.queryInt("SELECT $1::int", {Value::integer(t * 1000 + i)});
    });
  }
  for (auto& th : threads) th.join();
  int64_t want = 0;
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 40; ++i) want += t * 1000 + i;
  EXPECT_EQ(sum.load(), want);
  // All leases are back after the joins, so at most the three idle connections may remain.
  EXPECT_LE(pool.openCount(), 3);
  EXPECT_EQ(pool.openCount(), pool.idleCount());
}

TEST_F(PgPoolTest, CloseEndsThePool) {
  PgPool pool(db().dsn(), limits(4, 4));
  auto held = pool.acquire();
  // The first connection is still leased, so this opens a second one, which then stays idle.
  pool.queryInt("SELECT 1");
  EXPECT_EQ(pool.openCount(), 2);
  pool.close();
  // close ends the idle connection at once but leaves the leased one to its holder; it is closed
  // on return instead of being kept.
  EXPECT_EQ(pool.openCount(), 1);
  EXPECT_THROW(pool.acquire(), Error);
  held = PgPool::Lease();
  EXPECT_EQ(pool.openCount(), 0);
  // Asks the server too, since the pool's own count could be 0 while a session was still open.
  EXPECT_EQ(db().otherSessionsSettled(), "0");
}

TEST_F(PgPoolTest, StreamHoldsItsLease) {
  PgPool pool(db().dsn(), limits(1, 1));
  {
    auto rows = pool.query("SELECT x FROM generate_series(1,10) x");
    // The single place belongs to the unfinished stream; it is free again once the stream is
    // destroyed.
    EXPECT_THROW(pool.acquire(), Error);
    std::vector<Value> r;
    int n = 0;
    while (rows->next(r)) ++n;
    EXPECT_EQ(n, 10);
  }
  EXPECT_EQ(pool.idleCount(), 1);
  // A stream may outlive the pool object that made it.
  std::unique_ptr<RowStream> rows;
  {
    PgPool shortLived(db().dsn(), limits(2, 2));
    // The stream must keep what it needs of the pool alive, because its lease ends after the pool
    // object is gone.
    rows = shortLived.query("SELECT 1");
  }
  std::vector<Value> r;
  EXPECT_TRUE(rows->next(r));
}

TEST_F(PgPoolTest, TransactionCommitsOrRollsBack) {
  PgPool pool(db().dsn(), limits(4, 4));
  pool.exec("CREATE TABLE t (x int PRIMARY KEY)");
  {
    Transaction tx(pool);
    tx.conn().execParams("INSERT INTO t VALUES ($1)", {Value::integer(1)});
    tx.commit();
  }
  {
    Transaction tx(pool);
    tx.conn().execParams("INSERT INTO t VALUES ($1)", {Value::integer(2)});
  }  // not committed
  EXPECT_EQ(db().scalar("SELECT string_agg(x::text, ',') FROM t"), "1");
  {
    Transaction tx(pool);
    // The duplicate key aborts the transaction on the server, but the connection itself stays
    // intact.
    EXPECT_THROW(tx.conn().execParams("INSERT INTO t VALUES ($1)", {Value::integer(1)}), Error);
    // The server turns COMMIT of a failed transaction into ROLLBACK: that is no success.
    try {
      tx.commit();
      ADD_FAILURE() << "commit of an aborted transaction succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "commit unexpectedly resulted in rollback");
    }
  }
  // The three transactions ran one after another on a single connection, and even the aborted one
  // gave it back fit for reuse.
  EXPECT_EQ(pool.idleCount(), 1);
  EXPECT_EQ(pool.queryInt("SELECT count(*) FROM t"), 1);
}

}  // namespace
}  // namespace ferrowain::sql
