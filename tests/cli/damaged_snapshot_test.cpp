// A snapshot with damage SQLite can see, in the three places it hides: a
// page overwritten (the quick check sees it), an index entry pointing at no
// row in an index the copy never reads (only the whole check sees it), and
// the same in the key index the copy reads its table through (the copy
// meets it). plan refuses each with the integrity check's line; migrate
// refuses the first before it writes anything, never records the second as
// finished, and names the third a damaged snapshot that only a new one
// cures, whatever the number of jobs. A catch-up to a damaged snapshot, and
// its plan, are refused before anything is written, whichever of its reads
// meets the damage first.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/error.h"
#include "sql/sqlite.h"
#include "support/catalogue.h"
#include "support/damage.h"
#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/sample_db.h"
#include "support/snapshot_change.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::ProcessResult;
using testing::runFerrowain;
using testing::ScratchDatabase;
using testing::overwritePage;
using testing::pointEntryNowhere;

class DamagedSnapshot : public ::testing::Test {
 public:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    if (!testing::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
  }
  testing::TempDir dir_;
};

TEST_F(DamagedSnapshot, PlanRefusesItAndMigrateNeverEndsVerified) {
  const std::string planLine = "ferrowain: 快照完整性校验失败：";
  struct Case {
    const char* name;
    void (*damage)(const std::string&, const std::string&);
    const char* btree;
    const char* jobs;
    std::string migrateLine;  // what migrate's line begins with
    bool writesNothing;       // refused before the first write
  } cases[] = {
      {"a page of an index overwritten", overwritePage, "idx_messages_conv", "1", planLine, true},
      {"an index the copy never reads", pointEntryNowhere, "idx_messages_conv", "1", planLine, false},
      {"the key index the copy reads", pointEntryNowhere, "sqlite_autoindex_messages_1", "1",
       "ferrowain: 快照已损坏，原样重跑无用，须用 backup 重新生成快照：table messages: database disk image is malformed\n",
       false},
      {"the key index, with four jobs", pointEntryNowhere, "sqlite_autoindex_messages_1", "4",
       "ferrowain: 快照已损坏，原样重跑无用，须用 backup 重新生成快照：table messages: database disk image is malformed\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string snap = dir_.file(std::string(c.name) + ".db");
    std::filesystem::copy_file(testing::cachedSample(1, 3), snap);
    c.damage(snap, c.btree);
    ScratchDatabase db;
    std::vector<std::string> before = testing::catalogueDump(db);

    ProcessResult p = runFerrowain({"plan", "--source", snap, "--target", db.dsn(), "--migration-id", "m1"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err.rfind(planLine, 0), 0u) << p.err;
    EXPECT_EQ(testing::catalogueDump(db), before);

    // Run twice: the same line again, never the advice to run it again.
    for (int run = 0; run < 2; ++run) {
      ProcessResult m = runFerrowain(
          {"migrate", "--source", snap, "--target", db.dsn(), "--migration-id", "m1", "--jobs", c.jobs});
      EXPECT_EQ(m.status, 1);
      EXPECT_EQ(m.err.rfind(c.migrateLine, 0), 0u) << m.err;
      if (c.writesNothing) {
        EXPECT_EQ(testing::catalogueDump(db), before);
      } else {
        EXPECT_EQ(db.scalar("SELECT COALESCE(finished_at, '<null>') FROM migration_control"), "<null>");
      }
    }
  }
}

TEST_F(DamagedSnapshot, CatchUpAndItsPlanRefuseItBeforeWriting) {
  const std::string s1 = dir_.file("s1.db");
  std::filesystem::copy_file(testing::cachedSample(1, 3), s1);
  ScratchDatabase db;
  ASSERT_EQ(runFerrowain({"migrate", "--source", s1, "--target", db.dsn(), "--migration-id", "m1"}).status, 0);
  std::vector<std::string> before = testing::catalogueDump(db);
  const std::string rows = "SELECT (SELECT count(*) FROM messages) || ' ' || (SELECT count(*) FROM settings) || ' ' || "
                           "(SELECT string_agg(source_snapshot_id || coalesce(verified_at, '-'), ',') FROM migration_control)";
  const std::string rowsBefore = db.scalar(rows);
  auto damageLine = [](const std::string& err) {
    return err.rfind("ferrowain: 快照完整性校验失败：", 0) == 0 ||
           err.rfind("ferrowain: 快照已损坏，原样重跑无用，须用 backup 重新生成快照：", 0) == 0;
  };
  struct Case {
    const char* name;
    void (*damage)(const std::string&, const std::string&);
    const char* btree;
    const char* jobs;
  } cases[] = {
      {"a page of an index overwritten", overwritePage, "idx_messages_conv", "1"},
      {"an index the difference never reads", pointEntryNowhere, "idx_messages_conv", "4"},
      {"the key index the difference reads", pointEntryNowhere, "sqlite_autoindex_messages_1", "1"},
      {"the key index, with four jobs", pointEntryNowhere, "sqlite_autoindex_messages_1", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s2 = dir_.file(std::string(c.name) + ".db");
    std::filesystem::copy_file(s1, s2);
    sql::SqliteDb::open(s2, sql::SqliteDb::Mode::Create).exec(testing::kSnapshotChangeSql);
    c.damage(s2, c.btree);

    ProcessResult p = runFerrowain(
        {"plan", "--from", s1, "--source", s2, "--target", db.dsn(), "--migration-id", "m1"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out, "");
    EXPECT_TRUE(damageLine(p.err) || p.err.rfind("ferrowain: integrity_check: ", 0) == 0) << p.err;
    for (int run = 0; run < 2; ++run) {
      ProcessResult r = runFerrowain({"catch-up", "--from", s1, "--source", s2, "--target", db.dsn(),
                                      "--migration-id", "m1", "--jobs", c.jobs});
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(damageLine(r.err)) << r.err;
    }
    EXPECT_EQ(testing::catalogueDump(db), before) << "nothing created (no history table either)";
    EXPECT_EQ(db.scalar(rows), rowsBefore);
  }
}

}  // namespace
}  // namespace ferrowain
