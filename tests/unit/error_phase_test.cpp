// A phase is put before a database's or driver's own message only: a
// refusal's fixed line, and a message a layer already put in context, pass
// unchanged, and the code stays with the cause.
#include <gtest/gtest.h>

#include <functional>

#include "common/error.h"

namespace ferrowain {
namespace {

TEST(ErrorPhase, OnlyABareDatabaseMessageGetsThePhase) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string want, sqlstate;
  } cases[] = {
      {"a server's error", [] { throw Error::postgres("permission denied for table t", "42501"); },
       "verification: permission denied for table t", "42501"},
      {"libpq's lost connection", [] { throw Error::driver("SSL connection has been closed unexpectedly"); },
       "verification: SSL connection has been closed unexpectedly", ""},
      {"SQLite's error", [] { throw Error::sqlite("disk I/O error", 10); }, "verification: disk I/O error", ""},
      {"a refusal", [] { throw Error("表 t 校验不符"); }, "表 t 校验不符", ""},
      {"a server's error put in context",
       [] { withPrefix("table t: ", [] { throw Error::postgres("canceling statement", "57014"); }); },
       "table t: canceling statement", "57014"},
      {"two phases", [] { withPhase("inner: ", [] { throw Error::driver("lost"); }); }, "inner: lost", ""},
  };
  for (const Case& c : cases) {
    try {
      withPhase("verification: ", c.fail);
      ADD_FAILURE() << c.name << ": nothing thrown";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.name;
      EXPECT_EQ(e.sqlstate(), c.sqlstate) << c.name;
      EXPECT_FALSE(e.bare()) << c.name;
    }
  }
}

}  // namespace
}  // namespace ferrowain
