/*
 * Exercises a single server connection against a live sandbox database: how results are typed, how
 * parameters are bound, what errors say, and how streams and COPY end. The fixture opens one
 * connection per test through the class under test, while checks of what was stored mostly go
 * through db(), so a wrong read on the tested connection cannot hide a wrong write. Failures are
 * expected as exceptions whose text is compared with the server's message, and several tests then
 * run one more statement to prove that the connection survived. The tests for interrupts,
 * connection strings and COPY open connections of their own, since they spoil them or never get
 * one.
 */
#include "sql/pg_connection.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <limits>
#include <thread>

#include "common/error.h"
#include "common/interrupt.h"
#include "sql/pg_copy.h"
#include "sql/pg_pipeline.h"
#include "support/pg_fixture.h"

namespace ferrowain::sql {
namespace {

using testing::PgTest;

class PgConnectionTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked again here
    // before a database is used.
    if (IsSkipped()) return;
    conn = PgConnection::connect(db().dsn());
  }
  // Fetches the first row for the assertions. It uses EXPECT_TRUE because a fatal ASSERT cannot be
  // used in a function that returns a value; with no row the result is an empty vector.
  std::vector<Value> row(const std::string& sql, const std::vector<Value>& params = {}) {
    std::vector<Value> r;
    EXPECT_TRUE(conn->queryRow(sql, params, r)) << sql;
    return r;
  }
  std::unique_ptr<PgConnection> conn;
};

TEST_F(PgConnectionTest, ResultColumnsAreTypedByColumnType) {
  // The doubled backslash reaches the server as '\x00ff', the hex form of two bytes. The types
  // without a kind of their own here (numeric, oid, jsonb) are expected back as the server's text.
  auto r = row(
      "SELECT true, 1::int2, 2::int4, 3::int8, 0.1::float8, 'Infinity'::float8, '-Infinity'::float8, "
      "'NaN'::float8, '\\x00ff'::bytea, 'a' || chr(233), NULL::int, 12.50::numeric, 7::oid, "
      "'{\"a\":1}'::jsonb, 2.5::float4");
  ASSERT_EQ(r.size(), 15u);
  EXPECT_TRUE(r[0] == Value::boolean(true));
  EXPECT_TRUE(r[1] == Value::integer(1));
  EXPECT_TRUE(r[2] == Value::integer(2));
  EXPECT_TRUE(r[3] == Value::integer(3));
  EXPECT_TRUE(r[4] == Value::real(0.1));
  EXPECT_TRUE(r[5] == Value::real(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(r[6] == Value::real(-std::numeric_limits<double>::infinity()));
  // NaN is unequal even to itself, so the stored double is tested directly instead of through
  // operator==.
  EXPECT_TRUE(std::isnan(r[7].f));
  // The length is given because a string built from the bare literal would stop at the leading
  // zero byte and be empty.
  EXPECT_TRUE(r[8] == Value::bytes(std::string("\0\xff", 2)));
  // chr(233) is one character but two bytes in UTF-8, c3 a9.
  EXPECT_TRUE(r[9] == Value::text("a\xc3\xa9"));
  EXPECT_EQ(r[10].kind, Value::Kind::Null);
  // The trailing zero must survive, which it would not after a trip through a double.
  EXPECT_TRUE(r[11] == Value::text("12.50"));
  EXPECT_TRUE(r[12] == Value::text("7"));
  // jsonb is stored parsed and printed afresh, which adds the space after the colon.
  EXPECT_TRUE(r[13] == Value::text("{\"a\": 1}"));
  // 2.5 is exact in both float4 and double, so plain equality holds; a value such as 0.1 would
  // differ after widening.
  EXPECT_TRUE(r[14] == Value::real(2.5));
}

TEST_F(PgConnectionTest, ParametersRoundTripExactly) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  // 300,000 letters and a three-byte character make 300,003 bytes. The multibyte character comes
  // last, so a cut anywhere or a count in characters shows.
  std::string longText(300000, 'x');
  longText += "\xe4\xb8\xad";
  // Input and expectation are separate because some cases convert: text "41" bound to an int4 is
  // parsed by the server, and 41 + 1 gives integer 42. The value 1e-310 lies below the smallest
  // normal double, so it comes back equal only if its text form keeps full precision.
  struct Case {
    const char* sql;
    Value in, want;
  } cases[] = {
      {"SELECT $1::int8", Value::integer(std::numeric_limits<int64_t>::min()),
       Value::integer(std::numeric_limits<int64_t>::min())},
      {"SELECT $1::int8", Value::integer(std::numeric_limits<int64_t>::max()),
       Value::integer(std::numeric_limits<int64_t>::max())},
      {"SELECT $1::float8", Value::real(0.1), Value::real(0.1)},
      {"SELECT $1::float8", Value::real(1e-310), Value::real(1e-310)},
      {"SELECT $1::float8", Value::real(-std::numeric_limits<double>::infinity()),
       Value::real(-std::numeric_limits<double>::infinity())},
      {"SELECT $1::bool", Value::boolean(false), Value::boolean(false)},
      {"SELECT $1::bytea", Value::bytes(allBytes), Value::bytes(allBytes)},
      {"SELECT $1::bytea", Value::bytes(""), Value::bytes("")},
      {"SELECT $1::text", Value::text(longText), Value::text(longText)},
      {"SELECT $1::text", Value::text(""), Value::text("")},
      {"SELECT $1", Value::text("plain"), Value::text("plain")},
      // A text bound to a bytea parameter keeps its bytes: no escape decoding.
      {"SELECT $1::bytea", Value::text("\\x41"), Value::bytes("\\x41")},
      {"SELECT $1::int4 + 1", Value::text("41"), Value::integer(42)},
      {"SELECT $1::text IS NULL", Value::null(), Value::boolean(true)},
  };
  for (const auto& c : cases) {
    auto r = row(c.sql, {c.in});
    ASSERT_EQ(r.size(), 1u);
    // Prints kind and length instead of the content, which may be 300,003 bytes long or binary.
    EXPECT_TRUE(r[0] == c.want) << c.sql << " kind " << static_cast<int>(r[0].kind) << " len " << r[0].s.size();
  }
  std::vector<Value> nan = row("SELECT $1::float8", {Value::real(std::nan(""))});
  EXPECT_TRUE(std::isnan(nan[0].f));
}

TEST_F(PgConnectionTest, TextWithNulIsRefusedNeverCut) {
  conn->exec("CREATE TABLE t (s text, n int)");
  std::string nul("ab\0cd", 5);
  // The literal in the second case is split as "1\0" "2" because \02 would be read as a single
  // octal escape. Cut at the NUL it would be a valid integer 1, so a silent cut would store a
  // wrong number without an error.
  struct Case {
    const char* sql;
    std::vector<Value> params;
    const char* want;
  } cases[] = {
      {"INSERT INTO t(s) VALUES($1)", {Value::text(nul)}, "invalid byte sequence for encoding \"UTF8\": 0x00"},
      {"INSERT INTO t(n) VALUES($1)", {Value::text(std::string("1\0" "2", 3))}, "NUL byte"},
  };
  for (const auto& c : cases) {
    try {
      conn->execParams(c.sql, c.params);
      ADD_FAILURE() << "no error for " << c.sql;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
  }
  // Shows that no shortened value was stored before the error was raised.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM t"), "0");
}

TEST_F(PgConnectionTest, ErrorsCarryTheServerMessageOnOneLine) {
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELEC 1", "syntax error at or near \"SELEC\""},
      {"SELECT * FROM nope", "relation \"nope\" does not exist"},
      {"SELECT 1/0", "division by zero"},
  };
  for (const auto& c : cases) {
    // Sends each statement through exec, execParams and queryRow in turn, as all three must report
    // the same text.
    for (int form = 0; form < 3; ++form) {
      try {
        std::vector<Value> r;
        if (form == 0) conn->exec(c.sql);
        if (form == 1) conn->execParams(c.sql, {});
        if (form == 2) conn->queryRow(c.sql, {}, r);
        ADD_FAILURE() << "no error for " << c.sql;
      } catch (const Error& e) {
        // Compares the whole string, so a severity prefix, a position line or a trailing newline
        // would fail.
        EXPECT_EQ(std::string(e.what()), c.want);
      }
    }
  }
  // The connection is still usable after every failure.
  EXPECT_TRUE(row("SELECT 5")[0] == Value::integer(5));
}

TEST_F(PgConnectionTest, ExecRunsSeveralStatementsAndStopsAtTheFirstError) {
  conn->exec("CREATE TABLE a (x int); INSERT INTO a VALUES (1); INSERT INTO a VALUES (2)");
  EXPECT_EQ(db().scalar("SELECT sum(x) FROM a"), "3");
  // Had the first insert been kept, the sum below would be 1 + 2 + 3 = 6; with the last one as
  // well it would be 10.
  EXPECT_THROW(conn->exec("INSERT INTO a VALUES (3); SELECT * FROM nope; INSERT INTO a VALUES (4)"), Error);
  // One simple query is one implicit transaction: the whole text is undone.
  EXPECT_EQ(db().scalar("SELECT sum(x) FROM a"), "3");
  // In the command tag the 0 is a fixed legacy field and the 1 is the number of rows inserted.
  EXPECT_EQ(conn->execTag("INSERT INTO a VALUES (5)"), "INSERT 0 1");
}

TEST_F(PgConnectionTest, QueryRowTellsNoRowFromFailure) {
  std::vector<Value> r;
  EXPECT_FALSE(conn->queryRow("SELECT 1 WHERE false", {}, r));
  EXPECT_TRUE(conn->queryRow("SELECT x FROM generate_series(1,1000) x", {}, r));
  EXPECT_TRUE(r[0] == Value::integer(1));
  // The rows for x = 1 and x = 2 are fine (0 and -1) and the division by zero comes at x = 3. The
  // call must therefore read past the first row to its end, or a failed query would look like a
  // success.
  EXPECT_THROW(conn->queryRow("SELECT 1/(x-3) FROM generate_series(1,5) x", {}, r), Error);
}

TEST_F(PgConnectionTest, StreamsEveryRowAndReportsLateErrors) {
  {
    auto rows = conn->query("SELECT x, repeat('y', x % 7) FROM generate_series(1, $1::int) x", {Value::integer(100000)});
    std::vector<Value> r;
    int64_t n = 0, sum = 0;
    while (rows->next(r)) {
      ++n;
      sum += r[0].i;
      // Fatal on purpose: a mismatch stops the test instead of printing up to 100,000 failures.
      ASSERT_EQ(r[1].s.size(), static_cast<std::size_t>(r[0].i % 7));
    }
    EXPECT_EQ(n, 100000);
    // The sum is 5,000,050,000, beyond 32 bits, hence the int64_t operand.
    EXPECT_EQ(sum, int64_t{100000} * 100001 / 2);
    // Asking again after the end must keep returning false.
    EXPECT_FALSE(rows->next(r));
  }
  {
    auto rows = conn->query("SELECT 1/(x-50000) FROM generate_series(1,100000) x");
    std::vector<Value> r;
    int64_t n = 0;
    try {
      while (rows->next(r)) ++n;
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "division by zero");
    }
    // Only the 49,999 rows before x = 50000 can be computed, so a higher count would mean rows
    // were delivered past the error.
    EXPECT_LE(n, 50000);
  }
  {
    // A stream given up half way leaves the connection ready for the next statement.
    auto rows = conn->query("SELECT x FROM generate_series(1,100000) x");
    std::vector<Value> r;
    ASSERT_TRUE(rows->next(r));
  }
  EXPECT_TRUE(row("SELECT 6")[0] == Value::integer(6));
}

TEST_F(PgConnectionTest, RunTimeParameterReachesTheServer) {
  // statement_timeout is a server setting and not a libpq keyword. It is tried in keyword form, as
  // the first and as a later URL parameter, and beside an options string that already carries
  // another setting.
  for (const std::string& dsn : {db().dsn() + " statement_timeout=1000", db().url() + "?statement_timeout=1000",
                                 db().url() + "?application_name=x&statement_timeout=1000",
                                 db().dsn() + " options='-c work_mem=8MB' statement_timeout=1000"}) {
    auto c = PgConnection::connect(dsn);
    std::vector<Value> r;
    ASSERT_TRUE(c->queryRow("SHOW statement_timeout", {}, r));
    // The server prints 1000 milliseconds as 1s.
    EXPECT_EQ(r[0].s, "1s") << dsn;
  }
  // Checks the other half of the combined case: adding the timeout must not replace the caller's
  // own options.
  auto c = PgConnection::connect(db().dsn() + " options='-c work_mem=8MB' statement_timeout=1000");
  std::vector<Value> r;
  ASSERT_TRUE(c->queryRow("SHOW work_mem", {}, r));
  EXPECT_EQ(r[0].s, "8MB");
  // A statement running past the timeout is cancelled by the server.
  try {
    c->exec("SELECT pg_sleep(5)");
    ADD_FAILURE() << "no timeout";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "canceling statement due to statement timeout");
  }
}

// A cancel only reaches a statement the server is running, so after the
// operator's signal no statement is sent at all: one sent later would run, or
// wait on another session's lock, unbroken. In a child process, since the
// signal stays recorded for the rest of the process.
TEST_F(PgConnectionTest, NothingIsSentAfterAnInterrupt) {
  const std::string dsn = db().dsn();
  auto refusedAfterSignal = [&] {
    // Connects before the signal, so that the refusals below come from the sends and not from
    // connecting.
    auto c = PgConnection::connect(dsn);
    // Must come before raise, since the default action of SIGINT would end the child.
    interrupt::install();
    std::raise(SIGINT);
    std::vector<Value> r;
    const std::function<void()> sends[] = {
        [&] { c->exec("SELECT 1"); },
        [&] { c->execParams("SELECT $1::int", {Value::integer(1)}); },
        [&] { c->queryRow("SELECT 1", {}, r); },
        [&] { c->query("SELECT 1"); },
        [&] { PipelinedStatement p(*c, "SELECT $1::text"); },
    };
    for (const auto& send : sends) {
      try {
        send();
        return false;
      } catch (const Error& e) {
        if (std::string(e.what()) != "interrupted") return false;
      }
    }
    return true;
  };
  // The result leaves the child as its exit code: 0 only if all five sends threw "interrupted".
  // The empty pattern accepts any output on stderr.
  EXPECT_EXIT(std::exit(refusedAfterSignal() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(PgConnect, FailuresAreOneLineWithoutSecrets) {
  const std::string secret = "s3cretpw";
  // The first two strings parse and then fail to connect; the others fail in parsing: a word
  // without "=", an unclosed IPv6 bracket and a port that is no number. Parse errors matter here
  // because libpq may quote the connection string in them, password included.
  for (const std::string& dsn : {"host=127.0.0.1 port=1 user=u password=" + secret + " connect_timeout=5",
                                 "postgres://u:" + secret + "@127.0.0.1:1/d", "host=127.0.0.1 password=" + secret + " x",
                                 "postgres://u:" + secret + "@[::1/d", "port=notaport password=" + secret}) {
    try {
      PgConnection::connect(dsn);
      ADD_FAILURE() << "connected";
    } catch (const Error& e) {
      std::string m = e.what();
      EXPECT_FALSE(m.empty());
      EXPECT_EQ(m.find(secret), std::string::npos) << m;
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    }
  }
}

}  // namespace
}  // namespace ferrowain::sql

namespace ferrowain::sql {
namespace {

// A COPY whose server process is ended beside it (pg_terminate_backend, as
// an operator or a fast shutdown does): the line is the server's own cause,
// not libpq's lost connection, whether the client is still sending rows or
// already ending the COPY.
TEST_F(PgConnectionTest, ACopyEndedByTheServerKeepsTheServersCause) {
  for (bool whileSending : {true, false}) {
    SCOPED_TRACE(whileSending ? "while sending" : "at the end");
    // This connection is the one to be ended; the fixture's conn stays alive to end it and watch
    // it go.
    auto c = PgConnection::connect(db().dsn());
    // The loop runs twice on the same scratch database, so the table may already exist.
    c->exec("CREATE TABLE IF NOT EXISTS sink (t TEXT)");
    std::vector<Value> pid;
    ASSERT_TRUE(c->queryRow("SELECT pg_backend_pid()::bigint", {}, pid));
    std::string message;
    try {
      CopyIn copy(*c, "COPY sink (t) FROM STDIN", {CopyColumn::Text});
      std::string text(1000, 'x');
      Value v = Value::text(text);
      std::vector<ValueView> one = {ValueView(v)};
      // Past one chunk, so the COPY has reached the server.
      for (int i = 0; i < 300; ++i) copy.put(one);
      std::vector<Value> ended;
      conn->queryRow("SELECT pg_terminate_backend($1::int)", {Value::integer(pid.at(0).i)}, ended);
      // The server process is gone once it no longer shows.
      for (int i = 0; i < 6000; ++i) {
        std::vector<Value> left;
        conn->queryRow("SELECT count(*)::bigint FROM pg_stat_activity WHERE pid = $1::int", {Value::integer(pid.at(0).i)},
                       left);
        if (left.at(0).i == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // About 100 MB in all, far more than socket buffers take, so sending must run into the
      // closed connection before the loop ends.
      if (whileSending)
        for (int i = 0; i < 100000; ++i) copy.put(one);
      copy.finish();
    } catch (const Error& e) {
      message = e.what();
      EXPECT_EQ(e.sqlstate(), "57P01") << message;
    }
    // If nothing was thrown the message is still empty, so this line also catches a COPY that
    // wrongly succeeded.
    EXPECT_EQ(message, "terminating connection due to administrator command");
  }
}

}  // namespace
}  // namespace ferrowain::sql
