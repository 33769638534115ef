// Several connections reading one snapshot: what a failed join means is the
// caller's (fewer readers, or the failure), every item is read once, and the
// first failure cancels the statements the other readers are running.
#include "destination/snapshot_readers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/error.h"
#include "support/pg_fixture.h"

namespace ferrowain::target {
namespace {

using testing::PgTest;

class SnapshotReadersTest : public PgTest {
 protected:
  sql::PoolLimits limit(int64_t open) {
    sql::PoolLimits l;
    l.maxOpen = open;
    l.maxIdle = open;
    return l;
  }
};

// Items read, and by whom; every reader sees the row count of the leader's snapshot.
struct Seen {
  std::mutex mu;
  std::multiset<std::size_t> items;
  std::set<std::size_t> readers;
  std::set<int64_t> counts;
};

TEST_F(SnapshotReadersTest, ReadersShareTheLeadersSnapshotOrFewerReadWhenTheyCannotJoin) {
  db().exec("CREATE TABLE t (id int); INSERT INTO t VALUES (1), (2)");
  struct Case {
    int64_t poolSize;
    std::size_t wanted;
    JoinFailure policy;
    std::size_t readers;  // joined; 0 is the leader alone
    bool fails;
  };
  const Case cases[] = {
      {5, 4, JoinFailure::ReadWithFewer, 4, false},
      {3, 4, JoinFailure::ReadWithFewer, 2, false},  // the leader takes one of the three
      {1, 4, JoinFailure::ReadWithFewer, 0, false},
      {5, 0, JoinFailure::Fail, 0, false},
      {3, 4, JoinFailure::Fail, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pool " << c.poolSize << ", wanted " << c.wanted);
    sql::PgPool pool(db().dsn(), limit(c.poolSize));
    if (c.fails) {
      EXPECT_THROW(SnapshotReaders(pool, c.wanted, c.policy), Error);
      continue;
    }
    SnapshotReaders readers(pool, c.wanted, c.policy);
    EXPECT_EQ(readers.size(), c.readers);
    // The leader's snapshot is taken by its first query (the export, if any).
    readers.leader().exec("SELECT 1");
    // Committed after the snapshot was taken: no reader may see it.
    db().exec("INSERT INTO t VALUES (3)");
    Seen seen;
    bool besideRan = false;
    readers.read(
        20,
        [&](std::size_t reader, sql::PgConnection& conn, std::size_t item) {
          std::vector<sql::Value> row;
          conn.queryRow("SELECT count(*) FROM t", {}, row);
          std::lock_guard<std::mutex> hold(seen.mu);
          seen.items.insert(item);
          seen.readers.insert(reader);
          seen.counts.insert(row.at(0).i);
        },
        [&] { besideRan = true; });
    EXPECT_TRUE(besideRan);
    EXPECT_EQ(seen.items.size(), 20u);
    EXPECT_EQ(std::set<std::size_t>(seen.items.begin(), seen.items.end()).size(), 20u);
    EXPECT_EQ(seen.counts, (std::set<int64_t>{2}));
    for (std::size_t r : seen.readers) EXPECT_LT(r, std::max<std::size_t>(c.readers, 1));
    db().exec("DELETE FROM t WHERE id = 3");
  }
}

TEST_F(SnapshotReadersTest, TheFirstFailureCancelsTheOtherReadersAndIsRethrown) {
  sql::PgPool pool(db().dsn(), limit(4));
  SnapshotReaders readers(pool, 2, JoinFailure::Fail);
  ASSERT_EQ(readers.size(), 2u);
  std::atomic<bool> sleeperCancelled{false};
  try {
    readers.read(2, [&](std::size_t, sql::PgConnection& conn, std::size_t item) {
      if (item == 0) {
        try {
          conn.exec("SELECT pg_sleep(600)");
        } catch (const Error&) {
          sleeperCancelled = true;
          throw;
        }
        return;
      }
      // Fails once the other reader waits on the server, so only a cancel ends its wait.
      sql::PgPool::Lease watcher = pool.acquire();
      for (;;) {
        std::vector<sql::Value> row;
        watcher->queryRow("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'", {}, row);
        if (row.at(0).i > 0) break;
      }
      throw Error("table users: refused");
    });
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "table users: refused");
  }
  EXPECT_TRUE(sleeperCancelled.load());
}

}  // namespace
}  // namespace ferrowain::target
