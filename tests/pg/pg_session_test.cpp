// What every session of the tool holds, whatever the database, the server's
// settings or the environment say: UTF8 as client encoding, no statement or
// idle timeouts unless the connection string sets them, application_name
// "ferrowain" unless the string names another. Against the sandbox server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "common/error.h"
#include "sql/pg_connection.h"
#include "support/pg_fixture.h"

namespace ferrowain::sql {
namespace {

using testing::PgTest;
using testing::ScratchDatabase;

// Sets an environment variable for the scope (the connection reads it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string show(PgConnection& c, const std::string& setting) {
  std::vector<Value> row;
  EXPECT_TRUE(c.queryRow("SELECT current_setting($1)", {Value::text(setting)}, row));
  return row.empty() ? "" : row[0].s;
}

class PgSession : public PgTest {};

// "迁移计划" is 12 bytes of UTF-8; mis-decoded as LATIN1 on the way in it
// would be stored as 24 bytes of other characters.
const std::string kPlan = "\xe8\xbf\x81\xe7\xa7\xbb\xe8\xae\xa1\xe5\x88\x92";

TEST_F(PgSession, TextsTravelAsUtf8WhateverAsksForAnotherEncoding) {
  db().exec("CREATE TABLE plan (t text)");
  struct Case {
    const char* what;
    std::string dsnTail, databaseSetting, env;
  } cases[] = {
      {"plain", "", "", ""},
      {"database setting", "", "LATIN1", ""},
      {"PGCLIENTENCODING", "", "", "LATIN1"},
      {"both", "", "LATIN1", "LATIN1"},
      {"the string's own key", " client_encoding=LATIN1", "", ""},
      {"the string's options", " options='-c client_encoding=LATIN1'", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db().exec(c.databaseSetting.empty() ? "ALTER DATABASE " + db().name() + " RESET client_encoding"
                                        : "ALTER DATABASE " + db().name() + " SET client_encoding = '" +
                                              c.databaseSetting + "'");
    ScopedEnv env("PGCLIENTENCODING", c.env.empty() ? std::nullopt : std::optional<std::string>(c.env));
    auto conn = PgConnection::connect(db().dsn() + c.dsnTail);
    EXPECT_EQ(show(*conn, "client_encoding"), "UTF8");
    conn->exec("TRUNCATE plan");
    conn->execParams("INSERT INTO plan VALUES ($1)", {Value::text(kPlan)});
    std::vector<Value> row;
    ASSERT_TRUE(conn->queryRow("SELECT t, octet_length(t), encode(convert_to(t, 'UTF8'), 'hex') FROM plan", {}, row));
    EXPECT_TRUE(row[0] == Value::text(kPlan));
    EXPECT_EQ(row[1].i, 12);
    EXPECT_EQ(row[2].s, "e8bf81e7a7bbe8aea1e58892");
  }
}

TEST_F(PgSession, ServerEncodingOtherThanUtf8OrSqlAsciiIsRefused) {
  struct Case {
    const char* encoding;
    bool accepted;
  } cases[] = {{"LATIN1", false}, {"WIN1252", false}, {"EUC_CN", false}, {"SQL_ASCII", true}, {"UTF8", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    ScratchDatabase other(std::string("ENCODING '") + c.encoding + "' LC_COLLATE 'C' LC_CTYPE 'C'");
    if (c.accepted) {
      auto conn = PgConnection::connect(other.dsn());
      EXPECT_EQ(show(*conn, "client_encoding"), "UTF8");
      continue;
    }
    try {
      PgConnection::connect(other.dsn());
      ADD_FAILURE() << "connected";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("目标库编码不受支持：server_encoding=") + c.encoding + "（须为 UTF8 或 SQL_ASCII）");
    }
  }
}

// Timeouts set on the database (or the server) would end an idle lock
// connection or cancel a long scan; the tool's sessions set them to 0.
TEST_F(PgSession, TimeoutsOfTheDatabaseDoNotApply) {
  db().exec("ALTER DATABASE " + db().name() +
            " SET statement_timeout = '1ms'; ALTER DATABASE " + db().name() +
            " SET idle_session_timeout = '1s'; ALTER DATABASE " + db().name() +
            " SET idle_in_transaction_session_timeout = '1s'");
  auto conn = PgConnection::connect(db().dsn());
  for (const char* s : {"statement_timeout", "idle_session_timeout", "idle_in_transaction_session_timeout"})
    EXPECT_EQ(show(*conn, s), "0") << s;
  conn->exec("SELECT pg_sleep(0.05)");
  conn->exec("BEGIN");
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  conn->exec("SELECT 1");
  conn->exec("COMMIT");
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  conn->exec("SELECT 1");
  EXPECT_FALSE(conn->broken());
}

// A database that rounds its float output (extra_float_digits below 1)
// would hand the tool other doubles than were stored; a fresh session reads
// them exactly in either result form: as text (any row holding a type read
// as text) and binary.
TEST_F(PgSession, FloatsReadExactlyWhateverTheDatabaseRoundsTo) {
  const double values[] = {0.1 + 0.2, 1.7976931348623157e308, 4.9e-324, 2.0 / 3, -1.0 / 3, 1e-7};
  db().exec("CREATE TABLE f (n int, x float8, t text); ALTER DATABASE " + db().name() + " SET extra_float_digits = 0");
  auto writer = PgConnection::connect(db().dsn());
  for (std::size_t i = 0; i < std::size(values); ++i)
    writer->execParams("INSERT INTO f VALUES ($1, $2, 'x')",
                       {sql::Value::integer(static_cast<int64_t>(i)), sql::Value::real(values[i])});
  auto conn = PgConnection::connect(db().dsn());
  for (bool binaryForm : {false, true}) {
    // A text column beside the float keeps the text form in the first scan.
    auto rows = binaryForm ? conn->queryBinary("SELECT x FROM f ORDER BY n") : conn->query("SELECT x, t FROM f ORDER BY n");
    std::vector<sql::Value> row;
    std::size_t i = 0;
    while (rows->next(row)) {
      ASSERT_LT(i, std::size(values));
      EXPECT_EQ(row.at(0).f, values[i]) << (binaryForm ? "binary " : "text ") << i;
      ++i;
    }
    EXPECT_EQ(i, std::size(values)) << (binaryForm ? "binary" : "text");
  }
}

TEST_F(PgSession, TimeoutsTheStringSetsWin) {
  db().exec("ALTER DATABASE " + db().name() + " SET idle_session_timeout = '1s'");
  struct Case {
    std::string tail, setting, want;
  } cases[] = {
      {" statement_timeout=1234", "statement_timeout", "1234ms"},
      {" options='-c statement_timeout=4s'", "statement_timeout", "4s"},
      {" options='-c idle_session_timeout=5s'", "idle_session_timeout", "5s"},
      {" options='-c idle_in_transaction_session_timeout=6s'", "idle_in_transaction_session_timeout", "6s"},
      {" options='-c work_mem=8MB'", "idle_session_timeout", "0"},
  };
  for (const auto& c : cases) {
    auto conn = PgConnection::connect(db().dsn() + c.tail);
    EXPECT_EQ(show(*conn, c.setting), c.want) << c.tail;
  }
}

// The environment cannot bring the timeouts back: PGOPTIONS still sets
// what else it names, but the tool's own timeouts are 0 unless the DSN
// names them.
TEST_F(PgSession, PgoptionsDoesNotSetTheToolsTimeouts) {
  ScopedEnv env("PGOPTIONS",
                "-c statement_timeout=100 -c idle_session_timeout=7s -c idle_in_transaction_session_timeout=1s "
                "-c work_mem=9MB");
  auto conn = PgConnection::connect(db().dsn());
  for (const char* s : {"statement_timeout", "idle_session_timeout", "idle_in_transaction_session_timeout"})
    EXPECT_EQ(show(*conn, s), "0") << s;
  EXPECT_EQ(show(*conn, "work_mem"), "9MB");
  // A statement longer than PGOPTIONS' timeout runs.
  conn->exec("SELECT pg_sleep(0.3)");
  auto named = PgConnection::connect(db().dsn() + " statement_timeout=4321");
  EXPECT_EQ(show(*named, "statement_timeout"), "4321ms");
  EXPECT_EQ(show(*named, "idle_session_timeout"), "0");
}

// A network that goes silent: the client's socket gives up on a server that
// stopped answering, and the server ends the session of a client that
// vanished (and with it the run's locks) within about a minute, whatever the
// database says; the string's own values win on either side.
TEST_F(PgSession, SilentNetworkTimeoutsOnBothSides) {
  db().exec("ALTER DATABASE " + db().name() + " SET tcp_keepalives_idle = 7200; ALTER DATABASE " + db().name() +
            " SET tcp_user_timeout = 0");
  auto sockopt = [](PgConnection& c, int level, int name) {
    int v = -1;
    socklen_t n = sizeof v;
    EXPECT_EQ(::getsockopt(PQsocket(c.raw()), level, name, &v, &n), 0);
    return v;
  };
  auto conn = PgConnection::connect(db().dsn());
  ASSERT_FALSE(PQhost(conn->raw()) == nullptr || PQhost(conn->raw())[0] == '/') << "the test needs a TCP DSN";
  EXPECT_EQ(sockopt(*conn, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(sockopt(*conn, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(sockopt(*conn, IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(sockopt(*conn, IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(sockopt(*conn, IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
  struct Case {
    const char* setting;
    std::string want;
  } server[] = {{"tcp_keepalives_idle", "15"},
                {"tcp_keepalives_interval", "5"},
                {"tcp_keepalives_count", "3"},
                {"tcp_user_timeout", "30000"},
                {"client_connection_check_interval", "10s"}};
  for (const Case& c : server) EXPECT_EQ(show(*conn, c.setting), c.want) << c.setting;

  auto own = PgConnection::connect(db().dsn() + " tcp_user_timeout=4000 keepalives_idle=60" +
                                   " options='-c tcp_keepalives_idle=90 -c client_connection_check_interval=0'");
  EXPECT_EQ(sockopt(*own, IPPROTO_TCP, TCP_USER_TIMEOUT), 4000);
  EXPECT_EQ(sockopt(*own, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(show(*own, "tcp_keepalives_idle"), "90");
  EXPECT_EQ(show(*own, "client_connection_check_interval"), "0");
  EXPECT_EQ(show(*own, "tcp_keepalives_count"), "3");
}

TEST_F(PgSession, ApplicationNameIsTheToolsUnlessTheStringNamesOne) {
  ScopedEnv env("PGAPPNAME", std::nullopt);
  struct Case {
    std::string dsn, want;
  } cases[] = {
      {db().dsn(), "ferrowain"},
      {db().dsn() + " application_name=mine", "mine"},
      {db().url(), "ferrowain"},
      {db().url() + "?application_name=viaurl", "viaurl"},
      {db().url() + "?statement_timeout=5000", "ferrowain"},
  };
  for (const auto& c : cases) {
    auto conn = PgConnection::connect(c.dsn);
    EXPECT_EQ(show(*conn, "application_name"), c.want) << c.dsn;
  }
}

}  // namespace
}  // namespace ferrowain::sql
