#include "sql/pg_dsn.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace ferrowain::sql {
namespace {

TEST(PgDsn, RunTimeKeysBecomeOptions) {
  struct Case {
    std::string dsn, conninfo, options;
  } cases[] = {
      {"host=h dbname=d", "host=h dbname=d", ""},
      {"host=h dbname=d statement_timeout=1000", "host=h dbname=d ", "-c statement_timeout=1000"},
      {"statement_timeout=5 host=h", " host=h", "-c statement_timeout=5"},
      {"host=h statement_timeout = 5", "host=h ", "-c statement_timeout=5"},
      {"options='-c work_mem=8MB' statement_timeout=5", "options='-c work_mem=8MB' ",
       "-c work_mem=8MB -c statement_timeout=5"},
      {"host=h search_path='a b' lock_timeout=7", "host=h  ", "-c search_path=a\\ b -c lock_timeout=7"},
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
      {"postgres://h/d?search_path=a%20b", "postgres://h/d", "-c search_path=a\\ b"},
  };
  for (const auto& c : cases) {
    PgConnectParams p = pgConnectParams(c.dsn);
    EXPECT_EQ(p.conninfo, c.conninfo) << c.dsn;
    EXPECT_EQ(p.options, c.options) << c.dsn;
  }
}

TEST(PgDsn, QuotedValuesKeepTheirEscapes) {
  PgConnectParams p = pgConnectParams("host=h application_name='a \\' b' statement_timeout='1 0'");
  EXPECT_EQ(p.conninfo, "host=h application_name='a \\' b' ");
  EXPECT_EQ(p.options, "-c statement_timeout=1\\ 0");
  ASSERT_EQ(p.runtime.size(), 1u);
  EXPECT_EQ(p.runtime[0].second, "1 0");
}

TEST(PgDsn, ParseErrorsNeverRepeatValues) {
  const char* secret = "hunter2";
  struct Case {
    std::string dsn;
    std::string want;  // a part of the message
  } cases[] = {
      {"host=h password=hunter2 garbage", "missing \"=\""},
      {"host=h password='hunter2", "unterminated quoted string"},
      {"postgres://u:hunter2@[::1/d", "invalid connection string"},
      {"postgres://u:hunter2@h/d?sslmode=%zz", "invalid connection string"},
      {"postgres://u:hunter2@h/d?sslmode", "invalid connection string"},
  };
  for (const auto& c : cases) {
    try {
      pgConnectParams(c.dsn);
      ADD_FAILURE() << "no error for " << c.dsn;
    } catch (const Error& e) {
      std::string m = e.what();
      EXPECT_EQ(m.find(secret), std::string::npos) << m;
      EXPECT_NE(m.find(c.want), std::string::npos) << m;
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    }
  }
}

TEST(PgDsn, KnowsLibpqKeywords) {
  EXPECT_TRUE(isLibpqKeyword("host"));
  EXPECT_TRUE(isLibpqKeyword("options"));
  EXPECT_TRUE(isLibpqKeyword("sslmode"));
  EXPECT_FALSE(isLibpqKeyword("statement_timeout"));
}

}  // namespace
}  // namespace ferrowain::sql
