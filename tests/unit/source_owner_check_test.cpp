// The owner check on the source alone: every owner the owner tables name must
// be a user of the source's own users table, since the copy makes the
// target's users exactly those.
#include <gtest/gtest.h>

#include "common/error.h"
#include "ferrowain/migrate/owner_check.h"
#include "sql/sqlite.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

// Cases are judged by the full error text, so they pin the table named, the owners listed and
// their order.
struct Case {
  const char* name;
  const char* rows;     // statements run on a source with users, projects, runs and command_audit
  const char* want;     // the message, or "" when the check passes
};

// The check stops at the first table with unknown owners: in the third case command_audit holds
// dave, yet the message names runs and bob alone. Owners '', 'local' and NULL need no user.
// Integers and text meet in decimal form, so with a user stored as 5 both 5 and '5' are known, and
// bob in r1, r4 and r6 is listed once.
TEST(SourceOwnerCheck, OwnersAgainstTheSourcesOwnUsers) {
  const Case cases[] = {
      {"only exempt owners, no users", "INSERT INTO projects VALUES ('p1',''),('p2','local'),('p3',NULL)", ""},
      {"every owner a user", "INSERT INTO users VALUES ('u1','alice'); INSERT INTO runs VALUES ('r1','alice')", ""},
      {"unknown owners named, first table in checking order",
       "INSERT INTO users VALUES ('u1','alice'); INSERT INTO command_audit VALUES ('a1','dave');"
       "INSERT INTO runs VALUES ('r1','bob'),('r2','alice'),('r3','bob')",
       "表 runs 引用未知 owner（users 无此行）：[bob]——先在目标补建用户或修正归属，再迁移"},
      {"later table when the earlier ones pass",
       "INSERT INTO users VALUES ('u1','alice'); INSERT INTO command_audit VALUES ('a1','dave'),('a2','erin')",
       "表 command_audit 引用未知 owner（users 无此行）：[dave erin]——先在目标补建用户或修正归属，再迁移"},
      {"case matters, as it does in the target",
       "INSERT INTO users VALUES ('u1','Alice'); INSERT INTO projects VALUES ('p1','alice')",
       "表 projects 引用未知 owner（users 无此行）：[alice]——先在目标补建用户或修正归属，再迁移"},
      {"an integer owner matches its decimal text",
       "INSERT INTO users VALUES ('u1','42'); INSERT INTO runs VALUES ('r1',42)", ""},
      {"a text owner matches a user stored as an integer",
       "INSERT INTO users VALUES ('u1',42); INSERT INTO runs VALUES ('r1','42')", ""},
      {"many rows of one unknown owner name it once, beside known ones",
       "INSERT INTO users VALUES ('u1','alice'),('u2',5); INSERT INTO runs VALUES ('r1','bob'),('r2',5),('r3','alice'),"
       "('r4','bob'),('r5','5'),('r6','bob')",
       "表 runs 引用未知 owner（users 无此行）：[bob]——先在目标补建用户或修正归属，再迁移"},
      {"an integer owner no user has is named in decimal",
       "INSERT INTO runs VALUES ('r1',7)", "表 runs 引用未知 owner（users 无此行）：[7]——先在目标补建用户或修正归属，再迁移"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, because each one creates s.db with the same tables; a
    // leftover file would make CREATE TABLE fail.
    testing::TempDir dir;
    auto src = sql::SqliteDb::open(dir.file("s.db"), sql::SqliteDb::Mode::Create);
    // Untyped owner columns keep what is written, integers included.
    src.exec("CREATE TABLE users (id TEXT PRIMARY KEY, owner NOT NULL UNIQUE);"
             "CREATE TABLE projects (id TEXT PRIMARY KEY, owner);"
             "CREATE TABLE runs (id TEXT PRIMARY KEY, owner);"
             "CREATE TABLE command_audit (id TEXT PRIMARY KEY, owner);");
    src.exec(c.rows);
    // Stays empty when nothing is thrown, which is what a want of "" expects. An exception that is
    // not an Error is not caught below and fails the test.
    std::string got;
    try {
      migrate::checkSourceOwners(src);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

// A missing users table counts as one without rows, not as an error of its own: 'local' is still
// exempt, and zoe is reported in the usual message.
TEST(SourceOwnerCheck, WithoutUsersEveryOwnedRowIsUnknown) {
  testing::TempDir dir;
  auto src = sql::SqliteDb::open(dir.file("s.db"), sql::SqliteDb::Mode::Create);
  src.exec("CREATE TABLE projects (id TEXT PRIMARY KEY, owner TEXT);"
           "INSERT INTO projects VALUES ('p1','local'),('p2','zoe')");
  try {
    migrate::checkSourceOwners(src);
    // Without this, a check that throws nothing would skip the handler and the test would pass
    // with no expectation run.
    FAIL() << "passed without a users table";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "表 projects 引用未知 owner（users 无此行）：[zoe]——先在目标补建用户或修正归属，再迁移");
  }
}

// An absent table is passed over: the passing cases of the first test have no knowledge table. One
// that exists without an owner column cannot be checked, so it must throw, even with no rows in
// it.
TEST(SourceOwnerCheck, ATableWithoutAnOwnerColumnIsAnError) {
  testing::TempDir dir;
  auto src = sql::SqliteDb::open(dir.file("s.db"), sql::SqliteDb::Mode::Create);
  src.exec("CREATE TABLE users (id TEXT PRIMARY KEY, owner TEXT); CREATE TABLE knowledge (id TEXT PRIMARY KEY)");
  EXPECT_THROW(migrate::checkSourceOwners(src), Error);
}

}  // namespace
}  // namespace ferrowain
