/*
 * Checks a prepared statement that sends many rows without waiting for each answer. Because
 * answers come late, a row's error may surface in a later execute or only in finish, so the order
 * is execute for each row, then finish, then commit. Most tests go through insertRows, which runs
 * that sequence in one transaction and turns an error into a returned string. What was stored is
 * then mostly read through db(), outside the transaction's connection, so only committed rows
 * count.
 */
#include "sql/pg_pipeline.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "common/error.h"
#include "sql/pg_pool.h"
#include "sql/pg_transaction.h"
#include "support/pg_fixture.h"

namespace ferrowain::sql {
namespace {

using testing::PgTest;

class PgPipelineTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    pool = std::make_unique<PgPool>(db().dsn(), PoolLimits{4, 4, std::chrono::seconds(0), std::chrono::seconds(0)});
    // The constraints are unnamed, so the server calls them t_pkey and t_n_check; the expected
    // messages below depend on these names and on the table name.
    pool->exec("CREATE TABLE t (id int PRIMARY KEY, s text, b bytea, n int CHECK (n >= 0))");
  }
  // Inserts ids 1..rows with the given failing rows; returns the error or "".
  std::string insertRows(int rows, const std::string& sql, const std::function<std::vector<Value>(int)>& params) {
    // Declared outside the try block, so the statement is destroyed first and the pipeline has
    // ended before the transaction does. On an error the return skips commit and the transaction's
    // destructor rolls back.
    Transaction tx(*pool);
    try {
      PipelinedStatement st(tx.conn(), sql);
      for (int i = 1; i <= rows; ++i) st.execute(params(i));
      // Collects the answers still outstanding. Without it a late failure would not be seen before
      // commit.
      st.finish();
    } catch (const Error& e) {
      return e.what();
    }
    tx.commit();
    return "";
  }
  std::unique_ptr<PgPool> pool;
};

TEST_F(PgPipelineTest, InsertsEveryRowAcrossSegments) {
  // Three full segments and a partial one, so both the full-segment path and the remainder at
  // finish are used.
  int rows = PipelinedStatement::kSegmentRows * 3 + 17;
  std::string err = insertRows(rows, "INSERT INTO t(id, s, n) VALUES ($1, $2, $3)", [](int i) {
    return std::vector<Value>{Value::integer(i), Value::text("r" + std::to_string(i)), Value::integer(i % 5)};
  });
  EXPECT_EQ(err, "");
  // The WHERE clause counts only rows whose text matches their own id, which would expose
  // parameters mixed up between rows. max(s) compares as text, so r99 beats r100 or r785, but r990
  // would beat r99: the expectation holds for 99 to 989 rows and depends on the segment size.
  EXPECT_EQ(db().scalar("SELECT count(*), sum(id), max(s) FROM t WHERE s = 'r' || id"),
            std::to_string(rows) + "|" + std::to_string(int64_t{rows} * (rows + 1) / 2) + "|r99");
  EXPECT_EQ(pool->idleCount(), 1);
}

TEST_F(PgPipelineTest, FirstFailingRowFailsAndNothingIsCommitted) {
  // Each case runs 1000 rows with the bad one placed by its index, and the message must match in
  // full. The cases share the table, which works because each must leave it empty.
  struct Case {
    const char* name;
    const char* sql;
    std::function<std::vector<Value>(int)> params;
    std::string want;
  } cases[] = {
      {"duplicate key late in a segment", "INSERT INTO t(id, n) VALUES ($1, $2)",
       [](int i) { return std::vector<Value>{Value::integer(i == 700 ? 3 : i), Value::integer(0)}; },
       "duplicate key value violates unique constraint \"t_pkey\""},
      {"the earlier of two failures wins", "INSERT INTO t(id, n) VALUES ($1, $2)",
       [](int i) {
         // Row 10 breaks the check and row 20 repeats id 1. The error must be that of row 10,
         // although row 20 may already have been sent when it arrives.
         return std::vector<Value>{Value::integer(i == 20 ? 1 : i), Value::integer(i == 10 ? -1 : 0)};
       },
       "new row for relation \"t\" violates check constraint \"t_n_check\""},
      {"failure in the very first row", "INSERT INTO t(id, n) VALUES ($1, $2)",
       [](int i) { return std::vector<Value>{Value::integer(i), Value::integer(i == 1 ? -5 : 0)}; },
       "new row for relation \"t\" violates check constraint \"t_n_check\""},
      {"failure in the very last row", "INSERT INTO t(id, n) VALUES ($1, $2)",
       [](int i) { return std::vector<Value>{Value::integer(i), Value::integer(i == 1000 ? -5 : 0)}; },
       "new row for relation \"t\" violates check constraint \"t_n_check\""},
      {"NUL in a text parameter", "INSERT INTO t(id, s) VALUES ($1, $2)",
       [](int i) {
         // The explicit length of 3 keeps the bytes after the NUL in the string.
         return std::vector<Value>{Value::integer(i), Value::text(i == 300 ? std::string("a\0b", 3) : "ok")};
       },
       "invalid byte sequence for encoding \"UTF8\": 0x00"},
      {"a value the column type refuses", "INSERT INTO t(id, n) VALUES ($1, $2)",
       [](int i) { return std::vector<Value>{Value::integer(i), i == 5 ? Value::text("x") : Value::integer(1)}; },
       "invalid input syntax for type integer: \"x\""},
      {"a row that cannot be sent", "INSERT INTO t(id, n) VALUES ($1, $2)",
       [](int i) {
         // The two bytes are "1" and a NUL, meant for an int4 column (type oid 23). This message
         // names the parameter, unlike the server's own errors, and by then 899 good rows have
         // been executed, which must be undone as well.
         return std::vector<Value>{Value::integer(i), i == 900 ? Value::text(std::string("1\0", 2)) : Value::integer(1)};
       },
       "parameter $2: text holds a NUL byte that cannot be sent for a parameter of type oid 23"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(insertRows(1000, c.sql, c.params), c.want) << c.name;
    EXPECT_EQ(db().scalar("SELECT count(*) FROM t"), "0") << c.name;
    // The connection went back to the pool in a usable state.
    EXPECT_EQ(pool->queryInt("SELECT 1"), 1) << c.name;
  }
}

TEST_F(PgPipelineTest, OnConflictKeepsPerRowSemantics) {
  pool->exec("INSERT INTO t(id, s) VALUES (5, 'old')");
  // Ids 1 to 10 meet an existing id 5: nine rows are added and one is skipped without an error,
  // which gives 10 rows with the old text still at 5.
  std::string err = insertRows(10, "INSERT INTO t(id, s) VALUES ($1, $2) ON CONFLICT (id) DO NOTHING",
                               [](int i) { return std::vector<Value>{Value::integer(i), Value::text("new")}; });
  EXPECT_EQ(err, "");
  EXPECT_EQ(db().scalar("SELECT count(*) || ':' || (SELECT s FROM t WHERE id = 5) FROM t"), "10:old");
}

TEST_F(PgPipelineTest, BytesAndTextsKeepTheirExactLength) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  // 1,048,576 letters plus a three-byte character, so that a lost tail shows at the end.
  std::string big(1 << 20, 'z');
  big += "\xe2\x82\xac";
  // Row 1 holds the large and the binary value, row 2 empty ones, row 3 a null text and a single
  // zero byte. Together they show that empty, null and zero-byte values are not confused.
  std::string err = insertRows(3, "INSERT INTO t(id, s, b) VALUES ($1, $2, $3)", [&](int i) {
    if (i == 1) return std::vector<Value>{Value::integer(i), Value::text(big), Value::bytes(allBytes)};
    if (i == 2) return std::vector<Value>{Value::integer(i), Value::text(""), Value::bytes("")};
    return std::vector<Value>{Value::integer(i), Value::null(), Value::bytes(std::string(1, '\0'))};
  });
  ASSERT_EQ(err, "");
  auto rows = pool->query("SELECT s, b FROM t ORDER BY id");
  std::vector<Value> r;
  ASSERT_TRUE(rows->next(r));
  EXPECT_TRUE(r[0] == Value::text(big));
  EXPECT_TRUE(r[1] == Value::bytes(allBytes));
  ASSERT_TRUE(rows->next(r));
  EXPECT_TRUE(r[0] == Value::text(""));
  EXPECT_TRUE(r[1] == Value::bytes(""));
  ASSERT_TRUE(rows->next(r));
  EXPECT_EQ(r[0].kind, Value::Kind::Null);
  EXPECT_TRUE(r[1] == Value::bytes(std::string(1, '\0')));
}

TEST_F(PgPipelineTest, LargeResultsInBothDirectionsDoNotStall) {
  // Every row sends 4 KB and gets 4 KB back: far more than any socket
  // buffer holds, so sending without reading would block both sides.
  std::string payload(4096, 'p');
  // RETURNING makes the server send each payload back, about 80 MB in each direction over 20,000
  // rows.
  std::string err = insertRows(20000, "INSERT INTO t(id, s) VALUES ($1, $2) RETURNING s", [&](int i) {
    return std::vector<Value>{Value::integer(i), Value::text(payload)};
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(db().scalar("SELECT count(*) FROM t"), "20000");
}

TEST_F(PgPipelineTest, RowsAheadOfTheServerStayWithinTheWindow) {
  // The first row holds the server for a while, so every later row piles up
  // unanswered: thousands of these small rows fit in the socket buffers, and
  // only the window keeps the client from sending (and recording) them all.
  struct Case {
    int windowSegments;
  } cases[] = {{1}, {3}};
  for (const auto& c : cases) {
    // Both cases insert the same ids, so the table has to be emptied between them.
    pool->exec("TRUNCATE t");
    Transaction tx(*pool);
    // CASE limits the sleep to row 1. pg_sleep returns void, whose text is empty, so the
    // comparison is true and row 1 is inserted too, which the final count of 8000 relies on.
    PipelinedStatement st(tx.conn(),
                          "INSERT INTO t(id) SELECT $1::int "
                          "WHERE CASE WHEN $1::int = 1 THEN pg_sleep(0.3)::text = '' ELSE true END",
                          c.windowSegments);
    int most = 0, rows = 8000;
    for (int i = 1; i <= rows; ++i) {
      st.execute(std::vector<Value>{Value::integer(i)});
      // Sampled after each execute, so the peak includes the row just added.
      most = std::max(most, st.rowsInFlight());
    }
    st.finish();
    tx.commit();
    EXPECT_EQ(st.rowsInFlight(), 0) << c.windowSegments;
    // With a window of 3 the peak must be at least three segments and less than four. The upper
    // bound shows that sending pauses; the lower one shows that the window is really filled.
    EXPECT_LT(most, (c.windowSegments + 1) * PipelinedStatement::kSegmentRows) << c.windowSegments;
    EXPECT_GE(most, c.windowSegments * PipelinedStatement::kSegmentRows) << c.windowSegments;
    EXPECT_EQ(db().scalar("SELECT count(*) FROM t"), std::to_string(rows)) << c.windowSegments;
  }
}

TEST_F(PgPipelineTest, AbandonedPipelineLeavesConnectionUsable) {
  {
    Transaction tx(*pool);
    {
      PipelinedStatement st(tx.conn(), "INSERT INTO t(id) VALUES ($1)");
      for (int i = 1; i <= 10; ++i) st.execute(std::vector<Value>{Value::integer(i)});
    }  // destroyed without finish
    // Runs on the same connection inside the still open transaction, so the destructor must have
    // read the outstanding answers and left pipeline mode. "SELECT 1" is also the command tag for
    // one returned row.
    EXPECT_EQ(tx.conn().execTag("SELECT 1"), "SELECT 1");
  }  // rolled back
  EXPECT_EQ(db().scalar("SELECT count(*) FROM t"), "0");
  EXPECT_EQ(pool->idleCount(), 1);
}

TEST_F(PgPipelineTest, PrepareErrorsComeFromTheServer) {
  Transaction tx(*pool);
  try {
    // The constructor itself must throw, before any row is given, so preparing waits for the
    // server's answer.
    PipelinedStatement st(tx.conn(), "INSERT INTO nope VALUES ($1)");
    ADD_FAILURE() << "prepared";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "relation \"nope\" does not exist");
  }
}

}  // namespace
}  // namespace ferrowain::sql
