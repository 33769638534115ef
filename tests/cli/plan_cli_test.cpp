// The plan command end to end: on each target a migrate would refuse, plan
// refuses with migrate's own line; on one it would start, it says what the run
// would do. Either way the target's catalogue is as it was.
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/error.h"
#include "sql/sqlite.h"
#include "support/catalogue.h"
#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::ProcessResult;
using testing::runFerrowain;
using testing::ScratchDatabase;
using testing::TempDir;

class PlanRun : public ::testing::Test {
 public:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    if (!testing::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    snap_ = dir_.file("snap.db");
    std::filesystem::copy_file(testing::cachedSample(1, 3), snap_);
  }
  ProcessResult migrate(const ScratchDatabase& db, const std::string& id) {
    return runFerrowain({"migrate", "--source", snap_, "--target", db.dsn(), "--migration-id", id});
  }
  ProcessResult plan(const std::string& dsn, const std::string& id) {
    std::vector<std::string> args = {"plan", "--source", snap_, "--target", dsn};
    if (!id.empty()) args.insert(args.end(), {"--migration-id", id});
    return runFerrowain(args);
  }
  void onSource(const std::string& sql) {
    auto src = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::Create);
    src.exec(sql);
  }
  TempDir dir_;
  std::string snap_;
};

// Every refusal of migrate before its first write, through both commands:
// plan and migrate give the same line, and neither writes anything (the
// target's catalogue as it was, no artifact directory beside the snapshot).
// A case may lead both through a role of its own (made and dropped here).
TEST_F(PlanRun, RefusesWithMigratesOwnLineAndWritesNothing) {
  const std::string shapeHead = "目标表 ";
  struct Case {
    const char* name;
    std::function<void(PlanRun&, ScratchDatabase&, const std::string& role)> setup;
    const char* id;
    std::string want;  // the whole line after "ferrowain: ", or its start when wantStart
    bool wantStart = false;
    bool asRole = false;  // both run as the case's own role
    int planStatus = 1;   // 2: plan could not decide (a server error, not a refusal)
  } cases[] = {
      {"a foreign database", [](PlanRun&, ScratchDatabase& db, const std::string&) { db.exec("CREATE TABLE invoices (n int); INSERT INTO invoices VALUES (1)"); },
       "m1", "目标库既非空库也非本后端的库", true},
      {"another migration recorded",
       [](PlanRun& t, ScratchDatabase& db, const std::string&) { ASSERT_EQ(t.migrate(db, "other").status, 0); }, "m1",
       "目标库已有其他迁移记录（1 条）：拒绝覆盖，换空库或专项回迁方案"},
      {"the same id from another snapshot",
       [](PlanRun& t, ScratchDatabase& db, const std::string&) {
         ASSERT_EQ(t.migrate(db, "m1").status, 0);
         t.onSource("UPDATE settings SET \"values\"='{}' WHERE rowid=(SELECT MIN(rowid) FROM settings)");
       },
       "m1", "同 migration_id 但快照不同", true},
      {"an owner missing from the source's users",
       [](PlanRun& t, ScratchDatabase&, const std::string&) {
         t.onSource("UPDATE projects SET owner='ghost' WHERE rowid=(SELECT MIN(rowid) FROM projects)");
       },
       "m1", "表 projects 引用未知 owner（users 无此行）：[ghost]", true},
      {"a source newer than the registry",
       [](PlanRun& t, ScratchDatabase&, const std::string&) {
         t.onSource("INSERT INTO schema_migrations (version, name, applied_at) VALUES (26, 'future', 'now')");
       },
       "", "源库 schema 版本 v26 高于本构建（最高 v25）：目标表装不下它的新列，拒绝迁移，请升级二进制"},
      {"a source column the target lacks",
       [](PlanRun& t, ScratchDatabase&, const std::string&) { t.onSource("ALTER TABLE users ADD COLUMN phone TEXT"); },
       "m1", "源表 users 的列 phone 在目标表中没有对应列：该列数据会丢失，拒绝迁移"},
      {"an empty database whose sessions are read-only",
       [](PlanRun&, ScratchDatabase& db, const std::string&) {
         db.exec("ALTER DATABASE " + db.name() + " SET default_transaction_read_only = on");
       },
       "m1", "目标库拒绝写入：会话只读（设有 default_transaction_read_only，或是备库）"},
      {"a migrated target whose sessions are read-only",
       [](PlanRun& t, ScratchDatabase& db, const std::string&) {
         ASSERT_EQ(t.migrate(db, "m1").status, 0);
         db.exec("ALTER DATABASE " + db.name() + " SET default_transaction_read_only = on");
       },
       "m1", "目标库拒绝写入：会话只读（设有 default_transaction_read_only，或是备库）"},
      {"a target of a newer schema version",
       [](PlanRun& t, ScratchDatabase& db, const std::string&) {
         ASSERT_EQ(t.migrate(db, "m1").status, 0);
         db.exec("INSERT INTO schema_migrations (version, name, applied_at) VALUES (26, 'future', 'now')");
       },
       "m1", "open target: migrate: 数据库 schema 版本 v26 超出本构建（最高 v25）；拒绝启动，请升级二进制"},
      {"a migrated table of another shape",
       [](PlanRun& t, ScratchDatabase& db, const std::string&) {
         ASSERT_EQ(t.migrate(db, "m1").status, 0);
         db.exec("ALTER TABLE plans ADD COLUMN extra TEXT");
       },
       "m1", "目标表 plans 的结构与 v25 不符：多出列 extra"},
      {"a search path naming no existing schema",
       [](PlanRun&, ScratchDatabase& db, const std::string&) {
         db.exec("ALTER DATABASE " + db.name() + " SET search_path = nowhere");
       },
       "m1", "目标库无可用 schema：search_path 中没有存在的 schema，无法建表"},
      {"a role without CREATE on the schema",
       [](PlanRun&, ScratchDatabase& db, const std::string&) { db.exec("REVOKE CREATE ON SCHEMA public FROM PUBLIC"); },
       "m1", "当前角色无权在目标 schema public 中建表：缺 CREATE 权限", false, true},
      {"a role that may create tables but not pg_trgm",
       [](PlanRun&, ScratchDatabase& db, const std::string& role) {
         db.exec("GRANT CREATE ON SCHEMA public TO " + role);
       },
       "m1", "目标库无法创建扩展 pg_trgm：当前角色无权创建（需超级用户，或对数据库有 CREATE 权限）", false, true},
      {"a backend database whose version table the role may not read",
       [](PlanRun& t, ScratchDatabase& db, const std::string& role) {
         ASSERT_EQ(t.migrate(db, "m1").status, 0);
         db.exec("REVOKE ALL ON schema_migrations FROM PUBLIC; GRANT CREATE, USAGE ON SCHEMA public TO " + role);
       },
       "m1", "preflight: permission denied for table schema_migrations", false, true, 2},
      {"pg_trgm installed in a schema off the search path",
       [](PlanRun&, ScratchDatabase& db, const std::string&) {
         db.exec("CREATE SCHEMA extensions; CREATE EXTENSION pg_trgm SCHEMA extensions");
       },
       "m1", "目标库的扩展 pg_trgm 装在 schema extensions 中，不在当前 search_path 上：建索引时找不到 gin_trgm_ops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::copy_file(testing::cachedSample(1, 3), snap_, std::filesystem::copy_options::overwrite_existing);
    ScratchDatabase db;
    std::string role = "pr_" + db.name();
    db.exec("CREATE ROLE " + role + " LOGIN");
    c.setup(*this, db, role);
    std::string dsn = c.asRole ? db.dsn() + " user=" + role : db.dsn();
    std::vector<std::string> before = testing::catalogueDump(db);
    std::filesystem::remove_all(dir_.file("migrate-artifacts"));
    ProcessResult p = plan(dsn, c.id);
    EXPECT_EQ(p.status, c.planStatus);
    EXPECT_EQ(p.out, "");
    if (c.wantStart)
      EXPECT_EQ(p.err.rfind("ferrowain: " + c.want, 0), 0u) << p.err;
    else
      EXPECT_EQ(p.err, "ferrowain: " + c.want + "\n");
    EXPECT_EQ(testing::catalogueDump(db), before);
    ProcessResult m = runFerrowain({"migrate", "--source", snap_, "--target", dsn, "--migration-id", *c.id ? c.id : "m1"});
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.err, p.err);
    EXPECT_EQ(testing::catalogueDump(db), before);
    EXPECT_FALSE(testing::fileExists(dir_.file("migrate-artifacts")));
    db.exec("BEGIN READ WRITE; DROP OWNED BY " + role + "; DROP ROLE " + role + "; COMMIT");
  }
}

// The way out the pg_trgm line gives: its schema on the session's search
// path, here through the DSN.
TEST_F(PlanRun, PgTrgmInAnotherSchemaIsTakenOnTheSearchPath) {
  ScratchDatabase db;
  db.exec("CREATE SCHEMA extensions; CREATE EXTENSION pg_trgm SCHEMA extensions");
  std::string dsn = db.dsn() + " options='-c search_path=public,extensions'";
  ProcessResult p = plan(dsn, "m1");
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("扩展 pg_trgm：已安装\n"), std::string::npos) << p.out;
  ProcessResult m = runFerrowain({"migrate", "--source", snap_, "--target", dsn, "--migration-id", "m1"});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_knowledge_chunk_trgm'"), "1");
}

TEST_F(PlanRun, AFreshTargetGetsEveryVersionAndEveryTableCopied) {
  ScratchDatabase db;
  ProcessResult p = plan(db.dsn(), "m1");
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace "
                      "WHERE n.nspname='public'"),
            "0");
  EXPECT_NE(p.out.find("目标：空库\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("将应用的 schema 版本：v1 v2 v3 "), std::string::npos) << p.out;
  EXPECT_NE(p.out.find(" v25\n扩展 pg_trgm：将创建\n迁移：新迁移\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("\n  users "), std::string::npos);
  EXPECT_EQ(p.out.find("确认"), std::string::npos);
  // The tables left empty close the plan, each with the rows that stay behind.
  auto src = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::ReadOnlyQueries);
  std::string leftEmpty = "不迁移、目标留空的表（描述运行中的后端实例，由后端自行填写）：\n";
  for (const char* table : {"admission_leases", "conversation_executions", "run_commands"}) {
    int64_t rows = src.queryInt(std::string("SELECT COUNT(*) FROM ") + table);
    EXPECT_GT(rows, 0) << table;
    leftEmpty += cat("  ", table, " ", rows, " 行 不迁移\n");
  }
  EXPECT_TRUE(p.out.ends_with(leftEmpty)) << p.out;
}

// A run stopped after some tables: plan names the resume and which tables a
// run would confirm, and leaves the target exactly as it was.
TEST_F(PlanRun, AResumableTargetIsPlannedWithTheTablesDone) {
  ScratchDatabase db;
  ASSERT_EQ(migrate(db, "m1").status, 0);
  db.exec("DELETE FROM migration_table_state WHERE table_name NOT IN ('projects', 'users')");
  std::vector<std::string> before = testing::catalogueDump(db);
  ProcessResult p = plan(db.dsn(), "m1");
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(testing::catalogueDump(db), before);
  EXPECT_NE(p.out.find("将应用的 schema 版本：无\n扩展 pg_trgm：已安装\n迁移：续传（已完成 2/39 张表）\n"),
            std::string::npos)
      << p.out;
  EXPECT_NE(p.out.find("  projects "), std::string::npos);
  EXPECT_NE(p.out.find(" 行 确认（已完成）\n  users "), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("  profiles "), std::string::npos);
  std::string profiles = p.out.substr(p.out.find("  profiles "));
  EXPECT_EQ(profiles.substr(0, profiles.find('\n')).substr(profiles.find(" 行 ")), " 行 复制");
  // Without an id the guard is not asked.
  ProcessResult anonymous = plan(db.dsn(), "");
  ASSERT_EQ(anonymous.status, 0) << anonymous.err;
  EXPECT_NE(anonymous.out.find("迁移：未给 --migration-id"), std::string::npos);
}

// --out writes the same plan as JSON: a fresh target, a resume, and a
// refusal, whose report names the problem and how far the checks came.
TEST_F(PlanRun, OutWritesThePlanAsJsonRefusedOrNot) {
  ScratchDatabase fresh, resumed, foreign;
  ASSERT_EQ(migrate(resumed, "m1").status, 0);
  resumed.exec("DELETE FROM migration_table_state WHERE table_name <> 'projects'");
  foreign.exec("CREATE TABLE invoices (n int)");
  struct Case {
    const char* name;
    ScratchDatabase& db;
    int status;
    std::vector<std::string> want;  // lines the report holds
    std::vector<std::string> absent;
  } cases[] = {
      {"fresh", fresh, 0,
       {"  \"command\": \"plan\",", "  \"decision\": \"start\",", "  \"migration\": \"new\",",
        "  \"migration_id\": \"m1\",", "  \"problems\": null,", "  \"source_schema_version\": 25,",
        "      \"action\": \"copy\",", "      \"table\": \"users\"", "    \"pg_trgm\": \"create\",",
        "    \"schema_versions\": null,", "    \"state\": \"empty\"", "  \"tables_done\": 0,",
        "  \"tables_left_empty\": [", "      \"table\": \"admission_leases\"", "      \"table\": \"run_commands\""},
       {"\"confirm\""}},
      {"resumed", resumed, 0,
       {"  \"decision\": \"start\",", "  \"migration\": \"resume\",", "      \"action\": \"confirm\",",
        "    \"pending_schema_versions\": null,", "    \"pg_trgm\": \"installed\",",
        "    \"state\": \"backend\"", "  \"tables_done\": 1,"},
       {}},
      {"foreign", foreign, 1,
       {"  \"decision\": \"refused\",", "  \"migration\": null,", "  \"tables\": null,",
        "  \"target\": null", "  \"source_schema_version\": 25,"},
       {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = dir_.file(std::string("plan/") + c.name + ".json");
    ProcessResult p = runFerrowain({"plan", "--source", snap_, "--target", c.db.dsn(), "--migration-id", "m1",
                                    "--out", out});
    EXPECT_EQ(p.status, c.status) << p.err;
    std::string report = testing::readFile(out);
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.back(), '\n');
    for (const std::string& line : c.want) EXPECT_NE(report.find("\n" + line + "\n"), std::string::npos) << line << "\n" << report;
    for (const std::string& text : c.absent) EXPECT_EQ(report.find(text), std::string::npos) << text;
    EXPECT_NE(report.find("  \"source_snapshot_id\": \""), std::string::npos);
    if (c.status == 0) {
      // The text is printed as without --out.
      EXPECT_EQ(p.out.rfind("plan：migrate 可以开始\n", 0), 0u) << p.out;
    } else {
      // The problem is the refusal line itself, and nothing else is printed.
      EXPECT_EQ(p.out, "");
      std::string line = p.err.substr(std::string("ferrowain: ").size());
      line.pop_back();
      EXPECT_NE(report.find("      \"message\": \"" + line + "\"\n"), std::string::npos) << report;
    }
  }
  // The report may not be the snapshot it plans from: a command line to
  // correct, not a refusal (exit 2).
  ProcessResult over = runFerrowain({"plan", "--source", snap_, "--target", fresh.dsn(), "--out", snap_});
  EXPECT_EQ(over.status, 2);
  EXPECT_EQ(over.err, "ferrowain: 报告输出不得与源同文件\n");
}

// A snapshot where migrate cannot make its artifact directory beside it:
// plan foresees it with migrate's own line, which names the directory and
// the cause, and neither writes anything to the target.
TEST_F(PlanRun, NoArtifactDirectoryBesideTheSnapshotIsRefusedByBoth) {
  std::string ro = dir_.file("ro");
  ASSERT_EQ(::mkdir(ro.c_str(), 0755), 0);
  if (::mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=16m") != 0) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{ro};
  std::filesystem::copy_file(snap_, ro + "/snap.db");
  ::mkdir((ro + "/blocked").c_str(), 0755);
  std::filesystem::copy_file(snap_, ro + "/blocked/snap.db");
  testing::writeFile(ro + "/blocked/migrate-artifacts", "not a directory");
  ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=16m"), 0);

  struct Case {
    std::string source, err;
  } cases[] = {
      {ro + "/snap.db", "工件目录 " + ro + "/migrate-artifacts 无法创建：mkdir " + ro +
                            "/migrate-artifacts: Read-only file system"},
      {ro + "/blocked/snap.db", "工件目录 " + ro + "/blocked/migrate-artifacts 无法创建：mkdir " + ro +
                                    "/blocked/migrate-artifacts: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ScratchDatabase db;
    std::vector<std::string> before = testing::catalogueDump(db);
    ProcessResult p = runFerrowain({"plan", "--source", c.source, "--target", db.dsn(), "--migration-id", "m1"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "ferrowain: " + c.err + "\n");
    ProcessResult m = runFerrowain({"migrate", "--source", c.source, "--target", db.dsn(), "--migration-id", "m1"});
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.err, p.err);
    EXPECT_EQ(testing::catalogueDump(db), before);
  }
  // The runbook's way out: the snapshot named through a link in a writable directory.
  std::string link = dir_.file("work/snap.db");
  ::mkdir(dir_.file("work").c_str(), 0755);
  ASSERT_EQ(::symlink((ro + "/snap.db").c_str(), link.c_str()), 0);
  ScratchDatabase db;
  ProcessResult p = runFerrowain({"plan", "--source", link, "--target", db.dsn(), "--migration-id", "m1"});
  EXPECT_EQ(p.status, 0) << p.err;
  ProcessResult m = runFerrowain({"migrate", "--source", link, "--target", db.dsn(), "--migration-id", "m1"});
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_TRUE(testing::fileExists(dir_.file("work/migrate-artifacts")));
}

TEST_F(PlanRun, ARoleThatCannotCreateInTheSchemaIsRefused) {
  ScratchDatabase db;
  std::string role = "pl_" + db.name();
  db.exec("CREATE ROLE " + role + " LOGIN; REVOKE CREATE ON SCHEMA public FROM PUBLIC");
  ProcessResult p = plan(db.dsn() + " user=" + role, "m1");
  db.exec("DROP OWNED BY " + role + "; DROP ROLE " + role);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, "ferrowain: 当前角色无权在目标 schema public 中建表：缺 CREATE 权限\n");
}

// plan follows diff: 1 only for "would be refused"; a target it cannot
// reach leaves the question open (exit 2).
TEST_F(PlanRun, ATargetItCannotReachIsTroubleNotARefusal) {
  ProcessResult p = plan("host=127.0.0.1 port=1 connect_timeout=5", "m1");
  EXPECT_EQ(p.status, 2) << p.err;
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err.rfind("ferrowain: ", 0), 0u) << p.err;
  EXPECT_EQ(p.err.find('\n'), p.err.size() - 1) << p.err;
}

}  // namespace
}  // namespace ferrowain
