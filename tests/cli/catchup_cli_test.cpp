// catch-up and plan --from, the built binary against scratch databases of the
// sandbox server: the cutover workflow end to end with a real writer on the
// live file between the two backups, and every refusal before anything is
// written.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "faults/table_compare.h"
#include "sql/sqlite.h"
#include "support/catalogue.h"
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
using testing::TempDir;

std::string sha256Of(const std::string& path) {
  return testing::runProcess({"/usr/bin/sha256sum", path}).out.substr(0, 64);
}

class CatchUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    if (!testing::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
  }
  ProcessResult catchUp(const ScratchDatabase& db, const std::string& from, const std::string& source,
                        const std::string& id = "cut", std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"catch-up", "--from", from, "--source", source, "--target", db.dsn(),
                                  "--migration-id", id};
    a.insert(a.end(), more.begin(), more.end());
    return runFerrowain(a);
  }
  ProcessResult plan(const ScratchDatabase& db, const std::string& from, const std::string& source,
                     const std::string& id = "cut") {
    return runFerrowain({"plan", "--from", from, "--source", source, "--target", db.dsn(), "--migration-id", id});
  }
  ProcessResult migrate(const ScratchDatabase& db, const std::string& snap, const std::string& id = "cut") {
    return runFerrowain({"migrate", "--source", snap, "--target", db.dsn(), "--migration-id", id, "--jobs", "2"});
  }
  ProcessResult backup(const std::string& live, const std::string& snap) {
    return runFerrowain({"backup", "--source", live, "--out", snap});
  }
  TempDir dir_;
};

// The runbook's cutover: backup and migrate while the backend writes, stop
// it, backup again, catch up. The target must then be the second snapshot,
// table for table what a fresh migrate of it gives, and stay so through a
// second catch-up to a third snapshot.
TEST_F(CatchUp, TheCutoverWorkflowWithAWriterBetweenTheBackups) {
  const std::string live = dir_.file("app.db"), s1 = dir_.file("s1.db"), s2 = dir_.file("s2.db"),
                    s3 = dir_.file("s3.db");
  testing::buildSample(live, 2, 9);
  ASSERT_EQ(backup(live, s1).status, 0);
  ScratchDatabase target, fresh;

  // The backend keeps writing while the first snapshot is migrated.
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    try {
      sql::SqliteDb w = sql::SqliteDb::open(live, sql::SqliteDb::Mode::LiveReadWrite);
      w.exec(testing::kSnapshotChangeSql);
      for (int i = 0; i < 200; ++i)
        w.exec("INSERT INTO audit_events (time, owner, action) VALUES ('2026-12-21T00:00:00Z', '', 'writer-" +
               std::to_string(i) + "')");
    } catch (...) {
      failed = true;
    }
  });
  ProcessResult m = migrate(target, s1);
  writer.join();
  ASSERT_EQ(m.status, 0) << m.err;
  ASSERT_FALSE(failed) << "the writer failed";

  // The backend stopped: the second snapshot, the plan, the catch-up.
  ASSERT_EQ(backup(live, s2).status, 0);
  ProcessResult p = plan(target, s1, s2);
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out.rfind("plan：catch-up 可以开始\n", 0), 0u) << p.out;
  EXPECT_NE(p.out.find("迁移：应用两个快照之间的变化，再校验\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("  audit_events "), std::string::npos);
  EXPECT_NE(p.out.find("插入 200，更新 0，删除 0\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("  plugin_activation 60 行：插入 0，更新 0，删除 0\n"), std::string::npos) << p.out;

  std::string report = dir_.file("catch-up.json");
  ProcessResult c = catchUp(target, s1, s2, "cut", {"--jobs", "3", "--out", report});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  std::string text = testing::readFile(report);
  EXPECT_NE(text.find("\"state\": \"caught_up\""), std::string::npos);
  EXPECT_NE(text.find("\"inserted_total\": "), std::string::npos);

  ProcessResult v = runFerrowain({"verify", "--source", s2, "--target", target.dsn()});
  EXPECT_EQ(v.status, 0) << v.err;
  faults::TableComparer cmp(target.dsn(), s2);
  EXPECT_EQ(cmp.differences(), std::vector<std::string>{});
  // A fresh migrate of the second snapshot records the same checksums.
  ASSERT_EQ(migrate(fresh, s2).status, 0);
  const std::string states = "SELECT table_name || ' ' || source_count || ' ' || checksum FROM migration_table_state "
                             "ORDER BY table_name";
  EXPECT_EQ(target.rows(states), fresh.rows(states));
  EXPECT_EQ(target.scalar("SELECT source_snapshot_id FROM migration_control"), sha256Of(s2));
  EXPECT_EQ(target.scalar("SELECT verified_at IS NOT NULL AND report LIKE '%\"command\":\"catch-up\"%' "
                          "FROM migration_control"),
            "t");
  EXPECT_EQ(target.rows("SELECT from_snapshot_id || ' ' || to_snapshot_id || ' ' || state FROM migration_catchup"),
            std::vector<std::string>{sha256Of(s1) + " " + sha256Of(s2) + " verified"});
  for (const char* t : {"command_audit", "audit_events"})
    EXPECT_EQ(target.scalar(std::string("SELECT nextval(pg_get_serial_sequence('") + t + "', 'id'))"),
              target.scalar(std::string("SELECT MAX(id) + 1 FROM ") + t))
        << t;

  // The same command again proves the target again and changes nothing.
  ProcessResult again = catchUp(target, s1, s2);
  EXPECT_EQ(again.status, 0) << again.err;

  // Another round: a table emptied, others changed; the target follows.
  {
    sql::SqliteDb w = sql::SqliteDb::open(live, sql::SqliteDb::Mode::LiveReadWrite);
    w.exec("DELETE FROM pending_notices; UPDATE plugin_activation SET epoch = epoch + 1 WHERE rowid % 2 = 0");
  }
  ASSERT_EQ(backup(live, s3).status, 0);
  ProcessResult c3 = catchUp(target, s2, s3, "cut", {"--jobs", "2"});
  ASSERT_EQ(c3.status, 0) << c3.err;
  EXPECT_EQ(runFerrowain({"verify", "--source", s3, "--target", target.dsn()}).status, 0);
  EXPECT_EQ(target.scalar("SELECT count(*) FROM pending_notices"), "0");
  EXPECT_EQ(target.scalar("SELECT count(*) FROM migration_catchup WHERE state='verified'"), "2");
}

// Every refusal comes before anything is written: the same line from
// catch-up and from plan --from, and the target as it was.
TEST_F(CatchUp, RefusalsLeaveTheTargetAsItWas) {
  const std::string s1 = dir_.file("s1.db"), s2 = dir_.file("s2.db"), older = dir_.file("older.db");
  std::filesystem::copy_file(testing::cachedSample(1, 3), s1);
  std::filesystem::copy_file(s1, s2);
  sql::SqliteDb::open(s2, sql::SqliteDb::Mode::Create).exec(testing::kSnapshotChangeSql);
  std::filesystem::copy_file(s1, older);
  sql::SqliteDb::open(older, sql::SqliteDb::Mode::Create).exec("DELETE FROM schema_migrations WHERE version=25");
  const std::string p1 = sha256Of(s1).substr(0, 12), p2 = sha256Of(s2).substr(0, 12);
  // A newer snapshot holding a message whose conversation is gone: the
  // target's foreign key would refuse it.
  const std::string orphan = dir_.file("orphan.db");
  std::filesystem::copy_file(s2, orphan);
  sql::SqliteDb::open(orphan, sql::SqliteDb::Mode::Create)
      .exec("INSERT INTO messages (id, conversation_id, role, parts, seq, created_at) "
            "VALUES ('m-orphan', 'c-gone', 'user', '[]', 1, '2026-12-01T00:00:00Z')");

  struct Case {
    std::string name, onTarget, from, source, id, err;
    bool prefixOnly = false;
  } cases[] = {
      {"no record of the migration", "", s1, s2, "other", "目标库没有迁移 other 的记录：先用 migrate 迁移 --from 的快照"},
      {"--from is not the snapshot the target was verified at", "", s2, s2, "cut",
       "--from 不是目标记录的快照（库=" + p1 + "… --from=" + p2 + "…）：--from 须为目标上次校验时的快照"},
      {"a newer snapshot of an older schema version", "", s1, older, "cut",
       "--source 的 schema 版本 v24 低于 --from 的 v25：只能追到更新的快照"},
      {"a migration not verified", "UPDATE migration_control SET verified_at=NULL", s1, s2, "cut",
       "迁移 cut 尚未校验完成：先用同一命令重跑 migrate 让它完成"},
      {"a row changed since the verification", "UPDATE settings SET \"values\" = \"values\" || '!' WHERE ctid = (SELECT min(ctid) FROM settings)",
       s1, s2, "cut", "表 settings 自上次校验以来已被改动：count 17/17 checksum ", true},
      {"a row deleted since the verification", "DELETE FROM plugin_activation WHERE ctid = (SELECT min(ctid) FROM plugin_activation)",
       s1, s2, "cut", "表 plugin_activation 自上次校验以来已被改动：count 29/30 checksum ", true},
      {"a row of the newer snapshot the target would refuse", "", s1, orphan, "cut",
       "快照中有目标会拒绝的行：表 messages 外键 messages_conversation_id_fkey（conversation_id → conversations(id)），"
       "键 id=\"m-orphan\"：conversation_id=\"c-gone\" 在 conversations 中没有对应行（共 1 行；ferrowain plan 逐行列出）"},
      {"another migration recorded", "INSERT INTO migration_control (migration_id, source_snapshot_id, source_schema_version, started_at) VALUES ('x', 'y', 25, 'now')",
       s1, s2, "cut", "目标库已有其他迁移记录（1 条）：拒绝覆盖，换空库或专项回迁方案"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase db;
    ASSERT_EQ(migrate(db, s1).status, 0);
    if (!c.onTarget.empty()) db.exec(c.onTarget);
    std::vector<std::string> before = testing::catalogueDump(db);
    const std::string rows = "SELECT (SELECT count(*) FROM settings) || ' ' || (SELECT count(*) FROM events) || ' ' || "
                             "(SELECT string_agg(source_snapshot_id || coalesce(verified_at, '-'), ',') FROM migration_control)";
    std::string rowsBefore = db.scalar(rows);
    for (bool planning : {false, true}) {
      ProcessResult r = planning ? plan(db, c.from, c.source, c.id) : catchUp(db, c.from, c.source, c.id);
      EXPECT_EQ(r.status, 1) << (planning ? "plan" : "catch-up");
      EXPECT_EQ(r.out, "");
      if (c.prefixOnly) {
        EXPECT_EQ(r.err.rfind("ferrowain: " + c.err, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("，拒绝 catch-up（换用 migrate 重新迁移）\n"), std::string::npos) << r.err;
      } else {
        EXPECT_EQ(r.err, "ferrowain: " + c.err + "\n");
      }
    }
    EXPECT_EQ(testing::catalogueDump(db), before) << "nothing created (no history table either)";
    EXPECT_EQ(db.scalar(rows), rowsBefore);
  }
}

TEST_F(CatchUp, FlagsItRequires) {
  ProcessResult r = runFerrowain({"catch-up", "--source", "a.db", "--target", "x", "--migration-id", "m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("ferrowain: --from、--source、--target、--migration-id 必填\n", 0), 0u) << r.err;
  ProcessResult p = runFerrowain({"plan", "--from", "a.db", "--source", "b.db", "--target", "x"});
  EXPECT_EQ(p.status, 2) << "a usage error";
  EXPECT_EQ(p.err, "ferrowain: plan --from 需要 --migration-id\n");
}

}  // namespace
}  // namespace ferrowain
