// The README's recovery sequences, run as written: the built binary, the
// sqlite3 and psql command-line tools, a real server. A failure caused by
// the data (a row the target refuses, an owner missing from users) is fixed
// in the live database; the new snapshot that follows needs a new target,
// since the old one belongs to the old snapshot.
#include <gtest/gtest.h>

#include <string>

#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::ProcessResult;
using testing::runFerrowain;
using testing::runProcess;
using testing::TempDir;

ProcessResult sqlite3(const std::string& db, const std::string& sql) {
  return runProcess({"/usr/bin/sqlite3", db, sql});
}

// The runbook's way to start again on the same database name.
ProcessResult dropAndRecreate(const std::string& name) {
  return runProcess({"/usr/bin/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", testing::sandboxDsn(), "-c",
                     "DROP DATABASE " + name, "-c",
                     "CREATE DATABASE " + name + " ENCODING 'UTF8' TEMPLATE template0"});
}

class Runbook : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    testing::buildSample(t.file("app.db"));
  }
  ProcessResult backup(const std::string& snap) {
    return runFerrowain({"backup", "--source", "app.db", "--out", snap}, t.path());
  }
  ProcessResult migrate(const std::string& snap) {
    return runFerrowain({"migrate", "--source", snap, "--target", target.dsn(), "--migration-id", "prod-2026-12",
                         "--out", "migrate.json"},
                        t.path());
  }
  // The new snapshot after the fix meets the old target's guard, then runs
  // on the recreated database and verifies.
  void recoverWith(const std::string& snap) {
    ASSERT_EQ(backup(snap).status, 0);
    auto refused = migrate(snap);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("同 migration_id 但快照不同"), std::string::npos) << refused.err;
    auto recreated = dropAndRecreate(target.name());
    ASSERT_EQ(recreated.status, 0) << recreated.err;
    auto done = migrate(snap);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM migration_control WHERE verified_at IS NOT NULL"), "1");
  }

  TempDir t;
  testing::ScratchDatabase target;
};

TEST_F(Runbook, ARowTheTargetRefuses) {
  // A message whose conversation is gone: SQLite kept it, the target's
  // foreign key refuses it.
  auto planted = sqlite3(t.file("app.db"),
                         "INSERT INTO messages (id, conversation_id, role, parts, seq, created_at) "
                         "VALUES ('m-orphan', 'c-gone', 'user', '[]', 1, '2026-12-01T00:00:00Z')");
  ASSERT_EQ(planted.status, 0) << planted.err;
  ASSERT_EQ(backup("snap-1.db").status, 0);
  auto failed = migrate("snap-1.db");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err.rfind("ferrowain: table messages: ", 0), 0u) << failed.err;
  // Running the same command again meets the same row.
  EXPECT_EQ(migrate("snap-1.db").err, failed.err);

  auto fixed = sqlite3(t.file("app.db"), "DELETE FROM messages WHERE conversation_id NOT IN (SELECT id FROM conversations)");
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  recoverWith("snap-2.db");
  EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM messages WHERE id='m-orphan'"), "0");
}

TEST_F(Runbook, AnOwnerMissingFromUsers) {
  auto planted = sqlite3(t.file("app.db"), "UPDATE projects SET owner='ghost' WHERE rowid=(SELECT MIN(rowid) FROM projects)");
  ASSERT_EQ(planted.status, 0) << planted.err;
  ASSERT_EQ(backup("snap-1.db").status, 0);
  auto failed = migrate("snap-1.db");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("引用未知 owner（users 无此行）：[ghost]"), std::string::npos) << failed.err;

  // Found on the snapshot before anything was written: the target is still
  // empty, so the new snapshot after the fix goes onto it as it is.
  EXPECT_EQ(target.scalar("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace "
                          "WHERE n.nspname='public'"),
            "0");
  auto fixed = sqlite3(t.file("app.db"), "UPDATE projects SET owner=(SELECT owner FROM users ORDER BY owner LIMIT 1) "
                                         "WHERE owner='ghost'");
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  ASSERT_EQ(backup("snap-2.db").status, 0);
  auto done = migrate("snap-2.db");
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM migration_control WHERE verified_at IS NOT NULL"), "1");
}

}  // namespace
}  // namespace ferrowain
