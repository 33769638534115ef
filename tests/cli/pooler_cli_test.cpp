// The built binary through a real pgbouncer: in transaction or statement
// mode a server session is shared between clients, so the run's lock and
// session settings would not hold; plan and migrate refuse it with one line
// before anything is written. In session mode the run goes through as it
// does directly.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/catalogue.h"
#include "support/pg_fixture.h"
#include "support/pooler.h"
#include "support/process.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::Pooler;
using testing::ProcessResult;
using testing::runFerrowain;
using testing::ScratchDatabase;

class ThroughPooler : public ::testing::Test {
 public:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    if (!testing::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    snap_ = dir_.file("snap.db");
    std::filesystem::copy_file(testing::cachedSample(1, 3), snap_);
  }
  ProcessResult migrate(const std::string& dsn, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"migrate", "--source", snap_, "--target", dsn, "--migration-id", "m1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runFerrowain(args);
  }
  ProcessResult plan(const std::string& dsn) {
    return runFerrowain({"plan", "--source", snap_, "--target", dsn, "--migration-id", "m1"});
  }
  testing::TempDir dir_;
  std::string snap_;
};

TEST_F(ThroughPooler, APoolerThatSharesSessionsIsRefusedBeforeWriting) {
  const std::string want =
      "ferrowain: 目标连接不保持会话（经 transaction 或 statement 模式的连接池）：锁与会话设置无法保持，"
      "请直连服务器或改用 session 模式的连接池\n";
  for (const char* mode : {"transaction", "statement"}) {
    SCOPED_TRACE(mode);
    Pooler pooler(mode);
    if (!pooler.ok()) GTEST_SKIP() << "pgbouncer could not be started";
    struct Case {
      const char* name;
      std::function<void(ThroughPooler&, ScratchDatabase&)> setup;
      std::vector<std::string> extra;
    } cases[] = {
        {"an empty target", [](ThroughPooler&, ScratchDatabase&) {}, {}},
        {"an empty target, four jobs", [](ThroughPooler&, ScratchDatabase&) {}, {"--jobs", "4"}},
        {"a target migrated directly before",
         [](ThroughPooler& t, ScratchDatabase& db) { ASSERT_EQ(t.migrate(db.dsn()).status, 0); }, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ScratchDatabase db;
      c.setup(*this, db);
      std::vector<std::string> before = testing::catalogueDump(db);
      std::filesystem::remove_all(dir_.file("migrate-artifacts"));
      ProcessResult p = plan(pooler.dsn(db));
      EXPECT_EQ(p.status, 1);
      EXPECT_EQ(p.out, "");
      EXPECT_EQ(p.err, want);
      ProcessResult m = migrate(pooler.dsn(db), c.extra);
      EXPECT_EQ(m.status, 1);
      EXPECT_EQ(m.out, "");
      EXPECT_EQ(m.err, want);
      EXPECT_EQ(testing::catalogueDump(db), before);
      EXPECT_FALSE(testing::fileExists(dir_.file("migrate-artifacts")));
      // Nothing of the tool's is left holding a lock in a pooled session.
      EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                          "WHERE l.locktype = 'advisory' AND d.datname = current_database()"),
                "0");
    }
  }
}

TEST_F(ThroughPooler, SessionPoolingKeepsWorking) {
  Pooler pooler("session");
  if (!pooler.ok()) GTEST_SKIP() << "pgbouncer could not be started";
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--jobs", "4"}}) {
    SCOPED_TRACE(extra.empty() ? "one job" : "four jobs");
    ScratchDatabase db;
    ProcessResult p = plan(pooler.dsn(db));
    EXPECT_EQ(p.status, 0) << p.err;
    ProcessResult m = migrate(pooler.dsn(db), extra);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(db.scalar("SELECT verified_at IS NOT NULL FROM migration_control"), "t");
    // Run again through the pooler: every table confirmed.
    ProcessResult again = migrate(pooler.dsn(db), extra);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("done(idempotent)"), std::string::npos);
  }
}

}  // namespace
}  // namespace ferrowain
