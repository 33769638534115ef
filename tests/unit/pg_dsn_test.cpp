/*
 * Checks how a connection string, in keyword or URI form, becomes what libpq is handed.
 * pgConnectParams parses the string, takes out the run-time key and returns the remaining
 * conninfo, the server options and the extracted pairs. pgSessionKeywords turns that result into
 * parallel keys and values, plus the names of settings to zero after connecting.
 * connectFailureLine works at the other end, reducing libpq's failure text to one line. One test
 * changes PGOPTIONS, which belongs to the whole process, and clears it again when done.
 */
#include "sql/pg_connection.h"
#include "sql/pg_dsn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "common/error.h"

namespace ferrowain::sql {
namespace {

TEST(PgDsn, RunTimeKeysBecomeOptions) {
  // The run-time key is cut out and the rest stays byte for byte, so a neighbouring blank may
  // remain: "host=h dbname=d statement_timeout=1000" leaves "host=h dbname=d " with its last
  // space. In a URI one separator goes with the key, so
  // "?statement_timeout=1000&application_name=x" becomes "?application_name=x". Options already in
  // the string come before the added -c. A space inside a value gets a backslash, since the server
  // splits options at blanks.
  struct Case {
    std::string dsn, conninfo, options;
  } cases[] = {
      {"host=h dbname=d", "host=h dbname=d", ""},
      {"host=h dbname=d statement_timeout=1000", "host=h dbname=d ", "-c statement_timeout=1000"},
      {"statement_timeout=5 host=h", " host=h", "-c statement_timeout=5"},
      {"host=h statement_timeout = 5", "host=h ", "-c statement_timeout=5"},
      {"options='-c work_mem=8MB' statement_timeout=5", "options='-c work_mem=8MB' ",
       "-c work_mem=8MB -c statement_timeout=5"},
      {"host=h statement_timeout='a b'", "host=h ", "-c statement_timeout=a\\ b"},
      {"", "", ""},
      {"statement_timeout=30000", "", "-c statement_timeout=30000"},
      {"postgres://u@h:5/d", "postgres://u@h:5/d", ""},
      {"postgres://u@h:5/d?statement_timeout=1000", "postgres://u@h:5/d", "-c statement_timeout=1000"},
      {"postgresql://u@h/d?sslmode=disable&statement_timeout=1000", "postgresql://u@h/d?sslmode=disable",
       "-c statement_timeout=1000"},
      {"postgres://u@h/d?statement_timeout=1000&application_name=x", "postgres://u@h/d?application_name=x",
       "-c statement_timeout=1000"},
      {"postgres://h/d?options=-c%20work_mem%3D8MB&statement_timeout=2", "postgres://h/d?options=-c%20work_mem%3D8MB",
       "-c work_mem=8MB -c statement_timeout=2"},
      {"postgres://h/d?statement_timeout=a%20b", "postgres://h/d", "-c statement_timeout=a\\ b"},
      {"postgres://h/d?ssl=true&statement_timeout=3", "postgres://h/d?ssl=true", "-c statement_timeout=3"},
  };
  for (const auto& c : cases) {
    PgConnectParams p = pgConnectParams(c.dsn);
    EXPECT_EQ(p.conninfo, c.conninfo) << c.dsn;
    EXPECT_EQ(p.options, c.options) << c.dsn;
  }
}

TEST(PgDsn, QuotedValuesKeepTheirEscapes) {
  // The escaped apostrophe must not end the quoted value early, or the text after it would be read
  // as further keywords.
  PgConnectParams p = pgConnectParams("host=h application_name='a \\' b' statement_timeout='1 0'");
  EXPECT_EQ(p.conninfo, "host=h application_name='a \\' b' ");
  EXPECT_EQ(p.options, "-c statement_timeout=1\\ 0");
  ASSERT_EQ(p.runtime.size(), 1u);
  // The extracted pair holds the plain value "1 0"; the backslash belongs only to the options
  // text.
  EXPECT_EQ(p.runtime[0].second, "1 0");
}

TEST(PgDsn, ParseErrorsNeverRepeatValues) {
  const char* secret = "hunter2";
  // The password appears in each place a parser might quote back: a value, an unterminated value,
  // the user part of a URI and, in the last case, the spot where a parameter name belongs. That
  // last one has no "=", so it must not be echoed as a key.
  struct Case {
    std::string dsn;
    std::string want;  // a part of the message
  } cases[] = {
      {"host=h password=hunter2 garbage", "missing \"=\""},
      {"host=h password='hunter2", "unterminated quoted string"},
      {"postgres://u:hunter2@[::1/d", "invalid connection string"},
      {"postgres://u:hunter2@h/d?sslmode=%zz", "invalid connection string"},
      {"postgres://u:hunter2@h/d?sslmode", "invalid connection string"},
      {"postgres://u@h/d?sslmode=disable&hunter2", "invalid connection string"},
  };
  for (const auto& c : cases) {
    try {
      pgConnectParams(c.dsn);
      ADD_FAILURE() << "no error for " << c.dsn;
    } catch (const Error& e) {
      std::string m = e.what();
      EXPECT_EQ(m.find(secret), std::string::npos) << m;
      EXPECT_NE(m.find(c.want), std::string::npos) << m;
      // The message must stay on one line, although libpq ends its own error texts with a newline.
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    }
  }
}

// Only statement_timeout is a run-time key: any other unknown key is a
// misspelt keyword, refused before connecting with libpq's own words and
// the key named (keys are not secrets, values may be).
TEST(PgDsn, UnknownKeywordsAreRefusedByName) {
  // The first case fixes the full prefix, the others only the part naming the key. In the last one
  // statement_timeout is accepted and the misspelt key beside it is still refused.
  struct Case {
    std::string dsn, want;
  } cases[] = {
      {"host=h sslmod=require password=hunter2", "invalid connection string: invalid connection option \"sslmod\""},
      {"host=h password=hunter2 search_path=a", "invalid connection option \"search_path\""},
      {"lock_timeout=7", "invalid connection option \"lock_timeout\""},
      {"postgres://u:hunter2@h/d?sslmod=require", "invalid URI query parameter: \"sslmod\""},
      {"postgresql://u:hunter2@h/d?statement_timeout=5&sslmod=require", "invalid URI query parameter: \"sslmod\""},
  };
  for (const auto& c : cases) {
    try {
      pgConnectParams(c.dsn);
      ADD_FAILURE() << "no error for " << c.dsn;
    } catch (const Error& e) {
      std::string m = e.what();
      EXPECT_NE(m.find(c.want), std::string::npos) << m;
      EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
    }
  }
}

// What every session holds unless the string says otherwise, and what it
// holds whatever the string says.
TEST(PgDsn, SessionKeywordsLetTheStringWin) {
  // Joins the parallel keys and values into a map. Each key is checked before it is stored,
  // because the map would silently hide a duplicate.
  auto keywords = [](const std::string& dsn) {
    PgSessionKeywords k = pgSessionKeywords(pgConnectParams(dsn));
    std::map<std::string, std::string> m;
    for (std::size_t i = 0; i < k.keys.size(); ++i) {
      EXPECT_EQ(m.count(k.keys[i]), 0u) << k.keys[i];
      m[k.keys[i]] = k.values[i];
    }
    return m;
  };
  ::unsetenv("PGOPTIONS");
  auto plain = keywords("host=h client_encoding=LATIN1 application_name=mine");
  // The whole conninfo travels as dbname, which libpq can expand as a connection string.
  EXPECT_EQ(plain["dbname"], "host=h client_encoding=LATIN1 application_name=mine");
  // The encoding is forced to UTF8 even though the string asks for LATIN1. The application name is
  // only a fallback, which libpq uses when none is given, so "mine" stands.
  EXPECT_EQ(plain["client_encoding"], "UTF8");
  EXPECT_EQ(plain["fallback_application_name"], "ferrowain");
  // The tool's timeouts come first in the options, and are set again after
  // connecting unless the string names them.
  const std::string zeros = "-c statement_timeout=0 -c idle_in_transaction_session_timeout=0";
  // Joins the names in order, each followed by a space, so one string comparison covers both
  // content and order.
  auto zeroed = [](const std::string& dsn) {
    std::string names;
    for (const std::string& n : pgSessionKeywords(pgConnectParams(dsn)).zeroAfterConnect) names += n + " ";
    return names;
  };
  // idle_session_timeout is in this list but not in the startup options above. A server refuses a
  // connection whose startup options name a setting it does not know, so this one is zeroed only
  // after connecting.
  const std::string all = "statement_timeout idle_in_transaction_session_timeout idle_session_timeout ";
  // A setting counts as named in any spelling the server accepts: "-c name=", "-cname=" or
  // "--Name=", where case is ignored and '-' equals '_'. A timeout's name used as a value, as in
  // search_path=statement_timeout, does not count. In the work_mem case the quoted string holds
  // three backslashes and a space; unquoting turns them into one backslash and a space.
  struct Case {
    std::string dsn, options, zeroed;
  } cases[] = {
      {"host=h", zeros, all},
      {"host=h statement_timeout=250", zeros + " -c statement_timeout=250",
       "idle_in_transaction_session_timeout idle_session_timeout "},
      {"host=h options='-c idle_in_transaction_session_timeout=9'", zeros + " -c idle_in_transaction_session_timeout=9",
       "statement_timeout idle_session_timeout "},
      {"host=h options='-cidle_session_timeout=9 --Statement-Timeout=3'",
       zeros + " -cidle_session_timeout=9 --Statement-Timeout=3", "idle_in_transaction_session_timeout "},
      {"host=h options='-c work_mem=8MB -c search_path=a\\\\\\ b'", zeros + " -c work_mem=8MB -c search_path=a\\ b", all},
      {"host=h options='-c search_path=statement_timeout'", zeros + " -c search_path=statement_timeout", all},
      {"postgres://h/d?options=-c%20statement_timeout%3D5", zeros + " -c statement_timeout=5",
       "idle_in_transaction_session_timeout idle_session_timeout "},
  };
  for (const Case& c : cases) {
    auto k = keywords(c.dsn);
    // The last setting of a name wins on the server, so with the zeros in front
    // "statement_timeout=0 ... statement_timeout=250" ends at 250.
    EXPECT_EQ(k.count("options") ? k["options"] : "", c.options) << c.dsn;
    EXPECT_EQ(zeroed(c.dsn), c.zeroed) << c.dsn;
  }
  // PGOPTIONS is passed on as libpq would when the string has no options,
  // but it names none of the tool's timeouts: they are set after it.
  ::setenv("PGOPTIONS", "-c statement_timeout=77", 1);
  // The zeros follow the environment's text, so 77 is overridden by 0.
  EXPECT_EQ(keywords("host=h")["options"], "-c statement_timeout=77 " + zeros);
  EXPECT_EQ(zeroed("host=h"), all);
  // A bare statement_timeout is not an options keyword, so PGOPTIONS is still used: the values run
  // 77, 0, 5, and 5 wins.
  EXPECT_EQ(keywords("host=h statement_timeout=5")["options"], "-c statement_timeout=77 " + zeros + " -c statement_timeout=5");
  // Once the string has options of its own, PGOPTIONS drops out entirely.
  EXPECT_EQ(keywords("host=h options='-c work_mem=8MB'")["options"], zeros + " -c work_mem=8MB");
  ::unsetenv("PGOPTIONS");
}

// Keepalives and the TCP user timeout are on unless the string sets the
// keyword itself, in either form, even to turn them off.
TEST(PgDsn, TcpTimeoutsDefaultUnlessTheStringSetsThem) {
  // A multimap keeps duplicates, so a count of 1 below proves that a keyword was added exactly
  // once.
  auto keywords = [](const std::string& dsn) {
    PgSessionKeywords k = pgSessionKeywords(pgConnectParams(dsn));
    std::multimap<std::string, std::string> m;
    for (std::size_t i = 0; i < k.keys.size(); ++i) m.emplace(k.keys[i], k.values[i]);
    return m;
  };
  auto plain = keywords("host=h");
  for (const PgDefaultKeyword& d : kClientTcpTimeouts) {
    ASSERT_EQ(plain.count(d.key), 1u) << d.key;
    EXPECT_EQ(plain.find(d.key)->second, d.value) << d.key;
  }
  // The loop only compares the table with itself as passed on; these two lines fix actual values.
  // libpq counts tcp_user_timeout in milliseconds, so this is 30 seconds.
  EXPECT_EQ(plain.find("tcp_user_timeout")->second, "30000");
  EXPECT_EQ(plain.find("keepalives")->second, "1");
  struct Case {
    std::string dsn, key;
  };
  // Switching a keyword off, or giving it an empty quoted value, counts as setting it just as a
  // number does.
  const Case cases[] = {
      {"host=h keepalives=0", "keepalives"},
      {"host=h tcp_user_timeout=5000", "tcp_user_timeout"},
      {"host=h keepalives_idle=''", "keepalives_idle"},
      {"postgresql://u@h/db?keepalives_count=9", "keepalives_count"},
      {"postgres://h/db?keepalives_interval=1&tcp_user_timeout=0", "keepalives_interval"},
  };
  for (const Case& c : cases) {
    auto m = keywords(c.dsn);
    // The key must be absent from the added keywords, not merely equal, so that the value inside
    // the conninfo is the only one given.
    EXPECT_EQ(m.count(c.key), 0u) << c.dsn << ": the string's own " << c.key << " must not be overridden";
    for (const PgDefaultKeyword& d : kClientTcpTimeouts) {
      // The "=" keeps a short name from matching a longer one: keepalives is not found in
      // "keepalives_count=9", so its default is still expected there.
      if (c.dsn.find(std::string(d.key) + "=") == std::string::npos) {
        EXPECT_EQ(m.count(d.key), 1u) << c.dsn << ": " << d.key;
      }
    }
  }
}

TEST(PgDsn, KnowsLibpqKeywords) {
  EXPECT_TRUE(isLibpqKeyword("host"));
  EXPECT_TRUE(isLibpqKeyword("options"));
  EXPECT_TRUE(isLibpqKeyword("sslmode"));
  // This one is a server setting, not a connection keyword, which is why it has to travel inside
  // options.
  EXPECT_FALSE(isLibpqKeyword("statement_timeout"));
}

}  // namespace
}  // namespace ferrowain::sql

namespace ferrowain::sql {
namespace {

// libpq's retry without SSL repeats the server's refusal: each server is
// named once, with its first attempt; other servers keep theirs.
TEST(PgConnectFailure, EachServerOnce) {
  // This prefix marks where an attempt begins and which server it concerns; only the text after it
  // differs between attempts on one server.
  const std::string at = "connection to server at \"127.0.0.1\", port 5432 failed: ";
  const std::string other = "connection to server at \"db2\" (10.0.0.2), port 5432 failed: ";
  // A second attempt on the same server is dropped even when its reason differs, as in the
  // pg_hba.conf case. Line breaks inside the kept text become one space, so "refused\n\tIs" reads
  // "refused Is", and the last one disappears. The two blanks after "FATAL:" stay. Text without
  // the prefix is kept whole apart from its final newline.
  struct Case {
    std::string name, libpq, want;
  } cases[] = {
      {"one attempt", at + "FATAL:  password authentication failed for user \"v\"\n",
       at + "FATAL:  password authentication failed for user \"v\""},
      {"the SSL attempt and the retry without it",
       at + "FATAL:  password authentication failed for user \"v\"\n" + at +
           "FATAL:  password authentication failed for user \"v\"\n",
       at + "FATAL:  password authentication failed for user \"v\""},
      {"a retry refused otherwise",
       at + "FATAL:  password authentication failed for user \"v\"\n" + at +
           "FATAL:  no pg_hba.conf entry for host \"127.0.0.1\", user \"v\", database \"d\", no encryption\n",
       at + "FATAL:  password authentication failed for user \"v\""},
      {"an attempt of several lines",
       at + "Connection refused\n\tIs the server running on that host and accepting TCP/IP connections?\n",
       at + "Connection refused Is the server running on that host and accepting TCP/IP connections?"},
      {"two servers", at + "Connection refused\n" + other + "timeout expired\n",
       at + "Connection refused " + other + "timeout expired"},
      {"no attempt named", "invalid sslmode value: \"x\"\n", "invalid sslmode value: \"x\""},
  };
  for (const Case& c : cases) EXPECT_EQ(connectFailureLine(c.libpq), c.want) << c.name;
}

}  // namespace
}  // namespace ferrowain::sql
