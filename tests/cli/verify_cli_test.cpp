// The verify command end to end: the built binary against a scratch database
// on the sandbox server that a migrate filled from a sample snapshot, then
// changed in the ways an operator needs to find.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "common/error.h"
#include "sql/pg_connection.h"
#include "sql/sqlite.h"
#include "support/background_process.h"
#include "support/catalogue.h"
#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::ProcessResult;
using testing::runFerrowain;
using testing::ScratchDatabase;
using testing::TempDir;

// The object of a compact report that holds "table":"<name>" as its own member.
std::string tableRecord(const std::string& compact, const std::string& name) {
  std::size_t at = compact.find("\"table\":\"" + name + "\",\"target_c");
  if (at == std::string::npos) at = compact.find("\"table\":\"" + name + "\"}");
  if (at == std::string::npos) return "";
  int depth = 0;
  std::size_t open = at;
  while (open-- > 0) {
    if (compact[open] == '}') ++depth;
    if (compact[open] == '{' && depth-- == 0) break;
  }
  depth = 0;
  for (std::size_t i = open; i < compact.size(); ++i) {
    if (compact[i] == '{') ++depth;
    if (compact[i] == '}' && --depth == 0) return compact.substr(open, i - open + 1);
  }
  return "";
}

std::string member(const std::string& compact, const std::string& key) {
  std::smatch m;
  std::regex re("\"" + key + "\":(\\{[^}]*\\}|\\[[^\\]]*\\]|\"[^\"]*\"|[^,}]*)");
  return std::regex_search(compact, m, re) ? m[1].str() : "";
}

class VerifyRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    if (!testing::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    db_ = std::make_unique<ScratchDatabase>();
    snap_ = dir_.file("snap.db");
    std::filesystem::copy_file(testing::cachedSample(1, 7), snap_);
    ProcessResult m = runFerrowain({"migrate", "--source", snap_, "--target", db_->dsn(), "--migration-id", "m1",
                                    "--out", dir_.file("migrate.json")});
    ASSERT_EQ(m.status, 0) << m.err;
  }
  ProcessResult verify(const std::vector<std::string>& extra = {}, const std::string& dsn = "") {
    std::vector<std::string> args = {"verify", "--source", snap_, "--target", dsn.empty() ? db_->dsn() : dsn};
    args.insert(args.end(), extra.begin(), extra.end());
    return runFerrowain(args);
  }

  TempDir dir_;
  std::unique_ptr<ScratchDatabase> db_;
  std::string snap_;
};

// A migrated target is equal, table by table with migrate's own checksums,
// and verifying it writes nothing and waits for no lock a migrate holds.
TEST_F(VerifyRun, AMigratedTargetIsEqualAndNothingIsWritten) {
  std::vector<std::string> before = testing::catalogueDump(*db_);
  auto holder = sql::PgConnection::connect(db_->dsn());
  holder->exec("SELECT pg_advisory_lock(hashtext('ferrowain:migrate'))");
  holder->exec("SELECT pg_advisory_lock(hashtext('velmoria:schema-migrate'))");
  ProcessResult r = testing::runGuarded({"verify", "--source", snap_, "--target", db_->dsn()}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::catalogueDump(*db_), before);

  std::string report = testing::compactOf(r.out);
  EXPECT_EQ(member(report, "command"), "\"verify\"");
  std::string summary = member(report, "summary");
  EXPECT_NE(summary.find("\"equal\":true"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"tables\":39,\"tables_differ\":0,\"tables_equal\":39,\"tables_failed\":0"),
            std::string::npos)
      << summary;
  EXPECT_NE(report.find("\"sequences_behind\":null,\"sequences_unchecked\":null,"), std::string::npos);
  EXPECT_NE(report.find("\"target_only_tables\":null}"), std::string::npos);

  // The checksums are migrate's, on both sides.
  std::string migrated = testing::compactOf(testing::readFile(dir_.file("migrate.json")));
  std::regex entry(R"re(\{"checksum":"([0-9a-f]*)","source_count":(\d+),"state":"[a-z()]+","table":"([a-z_]+)")re");
  int tables = 0;
  for (auto it = std::sregex_iterator(migrated.begin(), migrated.end(), entry); it != std::sregex_iterator(); ++it) {
    std::string record = tableRecord(report, (*it)[3]);
    SCOPED_TRACE((*it)[3].str());
    EXPECT_EQ(member(record, "source_checksum"), "\"" + (*it)[1].str() + "\"");
    EXPECT_EQ(member(record, "target_checksum"), "\"" + (*it)[1].str() + "\"");
    EXPECT_EQ(member(record, "source_count"), (*it)[2].str());
    EXPECT_EQ(member(record, "equal"), "true");
    ++tables;
  }
  EXPECT_EQ(tables, 39);

  // The same report into a file, nothing on standard output.
  ProcessResult toFile = verify({"--out", dir_.file("out/verify.json")});
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  EXPECT_EQ(toFile.out, "");
  EXPECT_NE(testing::readFile(dir_.file("out/verify.json")).find("\"command\": \"verify\""), std::string::npos);
}

// An UPDATE, a DELETE and an INSERT in the target, and a boolean flipped:
// each row named with its kind, its key and the columns that differ.
TEST_F(VerifyRun, ChangedRowsAreNamedWithKindKeyAndColumns) {
  std::string message = db_->scalar("SELECT id FROM messages ORDER BY id COLLATE \"C\" OFFSET 5 LIMIT 1");
  std::string todo = db_->scalar("SELECT conversation_id FROM todos ORDER BY conversation_id COLLATE \"C\" DESC LIMIT 1");
  std::string conversation = db_->scalar("SELECT id FROM conversations ORDER BY id COLLATE \"C\" LIMIT 1");
  std::vector<std::string> kv = db_->rows("SELECT plugin_id, owner FROM plugin_kv LIMIT 1");
  ASSERT_EQ(kv.size(), 1u);
  std::string plugin = kv[0].substr(0, kv[0].find('|')), owner = kv[0].substr(kv[0].find('|') + 1);
  db_->exec("UPDATE messages SET role='system', parts='[]' WHERE id='" + message + "';"
            "DELETE FROM todos WHERE conversation_id='" + todo + "';"
            "INSERT INTO plugin_kv VALUES ('" + plugin + "', '" + owner + "', 'zz-added', 'v');"
            "UPDATE conversations SET pinned = NOT pinned WHERE id='" + conversation + "'");

  ProcessResult r = verify();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ferrowain: 校验未通过：不同的表 4 张，无法比对的表 0 张，源无此表而目标有行 0 张，应为空却有行的表 0 张，落后的序列 0 个（详见报告）\n");
  std::string report = testing::compactOf(r.out);
  struct Want {
    const char* table;
    std::string differences, counts;
  } wants[] = {
      {"messages", R"([{"kind":"values_differ","key":{"id":")" + message + R"("},"columns":["parts","role"]}])",
       R"("extra_in_target":0,"missing_in_target":0)"},
      {"todos", R"([{"kind":"missing_in_target","key":{"conversation_id":")" + todo + R"("}}])",
       R"("extra_in_target":0,"missing_in_target":1)"},
      {"plugin_kv", R"([{"kind":"extra_in_target","key":{"k":"zz-added","owner":")" + owner + R"(","plugin_id":")" +
                        plugin + R"("}}])",
       R"("extra_in_target":1,"missing_in_target":0)"},
      {"conversations", R"([{"kind":"values_differ","key":{"id":")" + conversation + R"("},"columns":["pinned"]}])",
       R"("extra_in_target":0,"missing_in_target":0)"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.table);
    std::string record = tableRecord(report, w.table);
    ASSERT_FALSE(record.empty()) << report;
    EXPECT_EQ(record.rfind("{\"differences\":" + w.differences + ",\"equal\":false," + w.counts, 0), 0u) << record;
    EXPECT_NE(member(record, "source_checksum"), member(record, "target_checksum"));
  }
  EXPECT_EQ(member(tableRecord(report, "users"), "equal"), "true");
  EXPECT_NE(member(report, "summary").find("\"tables_differ\":4,\"tables_equal\":35"), std::string::npos);
}

// Rows in a table the source has no table for, and a sequence that would hand
// out an id the table holds: invisible to the comparison, reported beside it.
TEST_F(VerifyRun, RowsBeyondTheSourceAndSequencesBehindAreReported) {
  {
    auto src = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::Create);
    src.exec("DROP TABLE pending_notices");
  }
  db_->exec("CREATE TABLE stray_empty (x int); CREATE TABLE stray (x int); INSERT INTO stray VALUES (1), (2);"
            "SELECT setval('audit_events_id_seq', 3)");
  std::string maxId = db_->scalar("SELECT max(id) FROM audit_events");
  std::string notices = db_->scalar("SELECT count(*) FROM pending_notices");
  ASSERT_NE(notices, "0");

  ProcessResult r = verify();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ferrowain: 校验未通过：不同的表 0 张，无法比对的表 0 张，源无此表而目标有行 2 张，应为空却有行的表 0 张，落后的序列 1 个（详见报告）\n");
  std::string report = testing::compactOf(r.out);
  EXPECT_NE(report.find("\"target_only_tables\":[{\"rows\":" + notices +
                        ",\"table\":\"pending_notices\"},{\"rows\":2,\"table\":\"stray\"}]}"),
            std::string::npos)
      << report;
  EXPECT_EQ(member(report, "sequences_behind"),
            "[{\"column\":\"id\",\"max_value\":" + maxId +
                ",\"next_value\":4,\"sequence\":\"public.audit_events_id_seq\",\"table\":\"audit_events\"}]");
  EXPECT_NE(member(report, "summary").find("\"tables\":38,\"tables_differ\":0,\"tables_equal\":38"),
            std::string::npos);
}

TEST_F(VerifyRun, ATableTheTargetLacksFailsAloneAndTheOthersAreCompared) {
  db_->exec("DROP TABLE todos");
  ProcessResult r = verify();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ferrowain: 校验未通过：不同的表 0 张，无法比对的表 1 张，源无此表而目标有行 0 张，应为空却有行的表 0 张，落后的序列 0 个（详见报告）\n");
  std::string report = testing::compactOf(r.out);
  std::string record = tableRecord(report, "todos");
  EXPECT_EQ(record, "{\"equal\":false,\"error\":\"目标缺表 todos（迁移器未建？）\",\"source_count\":30,\"table\":\"todos\"}");
  EXPECT_NE(member(report, "summary").find("\"tables_equal\":38,\"tables_failed\":1"), std::string::npos);
}

// A table changed by hand so that the comparison could not see its data is
// not compared: both sides are read through the target's catalogue, so a
// column turned into boolean (every progress value become true) or dropped
// would compare equal. (A NOT NULL dropped changes nothing it reads.)
TEST_F(VerifyRun, ATableOfAnotherShapeFailsWithTheShapeLine) {
  struct Case {
    const char* change;
    const char* table;
    const char* error;
  } cases[] = {
      {"ALTER TABLE background_tasks ALTER COLUMN progress DROP DEFAULT;"
       "ALTER TABLE background_tasks ALTER COLUMN progress TYPE boolean USING progress <> 0",
       "background_tasks", "目标表 background_tasks 的结构与 v25 不符：列 progress 类型为 boolean（应为 integer）"},
      {"ALTER TABLE projects ADD COLUMN extra text DEFAULT 'x'", "projects",
       "目标表 projects 的结构与 v25 不符：多出列 extra"},
      {"ALTER TABLE projects DROP COLUMN settings", "projects", "目标表 projects 的结构与 v25 不符：缺列 settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    ScratchDatabase db;
    ASSERT_EQ(runFerrowain({"migrate", "--source", snap_, "--target", db.dsn(), "--migration-id", "m1", "--out",
                            dir_.file("migrate.json")})
                  .status,
              0);
    db.exec(c.change);
    ProcessResult r = verify({}, db.dsn());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ferrowain: 校验未通过：不同的表 0 张，无法比对的表 1 张，源无此表而目标有行 0 张，应为空却有行的表 0 张，落后的序列 0 个（详见报告）\n");
    std::string record = tableRecord(testing::compactOf(r.out), c.table);
    EXPECT_EQ(member(record, "error"), std::string("\"") + c.error + "\"") << record;
  }
  db_->exec("ALTER TABLE todos ALTER COLUMN payload DROP NOT NULL");
  ProcessResult same = verify();
  EXPECT_EQ(same.status, 0) << same.err;
}

// A role that can only read: SELECT on the tables, every transaction read-only.
TEST_F(VerifyRun, WorksThroughARoleThatCanOnlyRead) {
  std::string role = "ro_" + db_->name();
  db_->exec("CREATE ROLE " + role + " LOGIN; ALTER ROLE " + role + " SET default_transaction_read_only = on;"
            "GRANT USAGE ON SCHEMA public TO " + role + "; GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role);
  ProcessResult r = verify({}, db_->dsn() + " user=" + role);
  // Without a grant on them the sequences cannot be read: nothing differs,
  // but nothing says equal either (exit 2, the sequences listed).
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "ferrowain: 校验未完成，不能判定相同：未能读取的表 0 张，未能读取的序列 2 个，未能清点的其他表 0 张（详见报告）\n");
  std::string report = testing::compactOf(r.out);
  EXPECT_NE(member(report, "summary").find("\"equal\":false"), std::string::npos) << report;
  EXPECT_NE(member(report, "summary").find("\"sequences_unchecked\":2"), std::string::npos) << report;
  EXPECT_NE(report.find("permission denied for sequence audit_events_id_seq"), std::string::npos) << report;
  // With the sequences granted too, everything is looked at: equal, exit 0.
  db_->exec("GRANT SELECT ON ALL SEQUENCES IN SCHEMA public TO " + role);
  ProcessResult granted = verify({}, db_->dsn() + " user=" + role);
  db_->exec("DROP OWNED BY " + role + "; DROP ROLE " + role);
  ASSERT_EQ(granted.status, 0) << granted.err;
  EXPECT_NE(member(testing::compactOf(granted.out), "summary").find("\"equal\":true"), std::string::npos);
}

// A table the role may not read is named with the server's own cause, not
// as a table the target lacks, and leaves the answer open: exit 2. A
// difference found elsewhere still decides it (exit 1).
TEST_F(VerifyRun, ATableTheRoleMayNotReadIsUncheckedNotMissing) {
  std::string role = "nr_" + db_->name();
  db_->exec("CREATE ROLE " + role + " LOGIN; GRANT USAGE ON SCHEMA public TO " + role +
            "; GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role +
            "; GRANT SELECT ON ALL SEQUENCES IN SCHEMA public TO " + role + "; REVOKE SELECT ON users FROM " + role);
  ProcessResult r = verify({}, db_->dsn() + " user=" + role);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "ferrowain: 校验未完成，不能判定相同：未能读取的表 1 张，未能读取的序列 0 个，未能清点的其他表 0 张（详见报告）\n");
  std::string report = testing::compactOf(r.out);
  EXPECT_EQ(member(tableRecord(report, "users"), "error"), "\"permission denied for table users\"") << report;
  EXPECT_NE(member(report, "summary").find("\"tables_unchecked\":1"), std::string::npos) << report;
  EXPECT_NE(member(report, "summary").find("\"equal\":false"), std::string::npos) << report;

  db_->exec("UPDATE projects SET name = name || ' (changed)'");
  ProcessResult differs = verify({}, db_->dsn() + " user=" + role);
  db_->exec("DROP OWNED BY " + role + "; DROP ROLE " + role);
  EXPECT_EQ(differs.status, 1) << differs.err;
  EXPECT_EQ(differs.err.rfind("ferrowain: 校验未通过：不同的表 1 张，无法比对的表 1 张，", 0), 0u) << differs.err;
}

// The three tables migrate never copies are part of what verify proves: a
// row in any of them is a difference, named with its key, whether or not
// the snapshot holds the table. A target that cannot be reached is trouble.
TEST_F(VerifyRun, ARowInATableLeftEmptyIsADifferenceWithItsKey) {
  struct Case {
    std::string table, insert, key;
  } cases[] = {
      {"admission_leases", "INSERT INTO admission_leases VALUES ('r-9', 'host-a', 'now', NULL), ('r-1', 'host-a', 'now', NULL)",
       "{\"run_id\":\"r-1\"}"},
      {"conversation_executions",
       "INSERT INTO conversation_executions (conversation_id, instance_id, lease_until, updated_at) "
       "VALUES ('c-7', 'i', 'now', 'now')",
       "{\"conversation_id\":\"c-7\"}"},
      {"run_commands", "INSERT INTO run_commands (command_id, kind, created_at) VALUES ('cmd-3', 'stop', 'now')",
       "{\"command_id\":\"cmd-3\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    db_->exec(c.insert);
    ProcessResult r = verify();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "ferrowain: 校验未通过：不同的表 0 张，无法比对的表 0 张，源无此表而目标有行 0 张，应为空却有行的表 1 张，"
                     "落后的序列 0 个（详见报告）\n");
    std::string report = testing::compactOf(r.out);
    EXPECT_NE(member(report, "tables_left_empty").find("\"keys\":[" + c.key), std::string::npos) << report;
    EXPECT_NE(member(report, "summary").find("\"equal\":false"), std::string::npos) << report;
    db_->exec("DELETE FROM " + c.table);
  }
  ProcessResult clean = verify();
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_NE(testing::compactOf(clean.out).find("\"tables_left_empty\":null"), std::string::npos) << clean.out;

  ProcessResult unreachable = verify({}, "host=127.0.0.1 port=1 connect_timeout=5");
  EXPECT_EQ(unreachable.status, 2) << unreachable.err;
  EXPECT_EQ(unreachable.out, "");
}

// A writer commits while the scan of a table waits for it: the table is still
// read as of the run's one snapshot, taken before.
TEST_F(VerifyRun, AWriterCommittingDuringTheRunIsNotSeen) {
  auto writer = sql::PgConnection::connect(db_->dsn());
  writer->exec("BEGIN; LOCK TABLE users IN ACCESS EXCLUSIVE MODE");
  std::vector<std::string> argv = {FERROWAIN_BIN, "verify", "--source", snap_, "--target", db_->dsn()};
  testing::BackgroundProcess run(argv, dir_.path(), "verify");
  // Wait until the run's scan of users is blocked behind the writer.
  bool blocked = false;
  for (int i = 0; i < 600 && !blocked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    blocked = db_->scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type='Lock' AND query LIKE "
                          "'SELECT %FROM \"users\"%'") != "0";
  }
  ASSERT_TRUE(blocked);
  writer->exec("UPDATE users SET name = name || ' (changed)'; INSERT INTO users (id, owner, name, created_at) "
               "VALUES ('u-late', 'late', 'late', 'now'); COMMIT");
  ProcessResult r = run.wait(std::chrono::seconds(120));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(testing::compactOf(r.out).find("\"equal\":true,\"sequences_behind\""), std::string::npos) << r.out;
  // The change is there: a second run sees it.
  ProcessResult after = verify();
  EXPECT_EQ(after.status, 1);
  EXPECT_NE(tableRecord(testing::compactOf(after.out), "users").find("\"extra_in_target\":1"), std::string::npos);
}

TEST_F(VerifyRun, OnATerminalTheLineShowsTheRunAndIsGoneBeforeTheReport) {
  auto r = testing::runUnderPty({FERROWAIN_BIN, "verify", "--source", snap_, "--target", db_->dsn(), "--out",
                                 dir_.file("v.json")});
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_NE(r.screen.find("校验 "), std::string::npos) << r.screen;
  EXPECT_EQ(r.screen.substr(r.screen.size() - 4), "\r\x1b[J") << r.screen;
}

// One table of 500 000 rows, generated alike on both sides, with one row
// changed near its end; the keys mix case so that a target collation other
// than byte order would read them in another order.
TEST(VerifyLarge, OneDifferenceNearTheEndOfHalfAMillionRows) {
  if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
  ScratchDatabase db("LC_COLLATE 'en_US.UTF-8' LC_CTYPE 'en_US.UTF-8'");
  TempDir dir;
  std::string snap = dir.file("snap.db");
  {
    auto src = sql::SqliteDb::open(snap, sql::SqliteDb::Mode::Create);
    src.exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL);"
             "INSERT INTO schema_migrations VALUES (25, 'v25', 'now');"
             "CREATE TABLE events (conversation_id TEXT NOT NULL, seq INTEGER NOT NULL, body TEXT, done INTEGER,"
             " PRIMARY KEY (conversation_id, seq));"
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < 499999) "
             "INSERT INTO events SELECT CASE i % 3 WHEN 0 THEN 'a' WHEN 1 THEN 'B' ELSE 'b' END || (i % 50), i, "
             "'body ' || i, i % 2 FROM n");
  }
  db.exec("CREATE TABLE events (conversation_id text NOT NULL, seq bigint NOT NULL, body text, done boolean,"
          " PRIMARY KEY (conversation_id, seq));"
          "INSERT INTO events SELECT CASE i % 3 WHEN 0 THEN 'a' WHEN 1 THEN 'B' ELSE 'b' END || (i % 50), i, "
          "'body ' || i, i % 2 = 1 FROM generate_series(0, 499999) i;"
          "UPDATE events SET body = 'changed' WHERE conversation_id = 'b49' AND seq = 499949");
  ProcessResult r = runFerrowain({"verify", "--source", snap, "--target", db.dsn(), "--limit", "5"});
  EXPECT_EQ(r.status, 1) << r.err;
  std::string record = tableRecord(testing::compactOf(r.out), "events");
  EXPECT_EQ(record.rfind(R"({"differences":[{"kind":"values_differ","key":{"conversation_id":"b49","seq":499949},)"
                         R"("columns":["body"]}],"equal":false,"extra_in_target":0,"missing_in_target":0,)",
                         0),
            0u)
      << record;
  EXPECT_NE(record.find("\"source_count\":500000"), std::string::npos);
  EXPECT_NE(record.find("\"target_count\":500000"), std::string::npos);
  EXPECT_NE(record.find("\"values_differ\":1}"), std::string::npos);
}

// verify and plan follow diff: 1 is kept for "differs" / "would be refused",
// so every usage error, a missing required flag included, exits 2.
TEST(VerifyFlags, RequiredFlagsAndAMalformedLimit) {
  for (const char* command : {"verify", "plan"}) {
    ProcessResult missing = runFerrowain({command, "--source", "s.db"});
    EXPECT_EQ(missing.status, 2) << command;
    EXPECT_EQ(missing.err, "ferrowain: --source、--target 必填\n") << command;
  }
  for (const char* limit : {"ten", "-1", "1.5"}) {
    ProcessResult bad = runFerrowain({"verify", "--source", "s.db", "--target", "host=x", "--limit", limit});
    EXPECT_EQ(bad.status, 2) << limit;
    EXPECT_EQ(bad.err.rfind(cat("invalid value \"", limit, "\" for flag -limit: 须为非负整数\nUsage of verify:\n"), 0),
              0u)
        << bad.err;
  }
  ProcessResult help = runFerrowain({"verify", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err,
            "Usage of verify:\n"
            "  -limit string\n    \t每张不符的表列出的差异行数上限（缺省 10）\n"
            "  -out string\n    \t报告输出 JSON 路径（缺省打印到 stdout）\n"
            "  -source string\n    \t冻结快照路径（与目标逐表比对；只读打开）\n"
            "  -target string\n    \t目标 PostgreSQL DSN（只读校验，不写入；只读角色即可）\n");
}

}  // namespace
}  // namespace ferrowain
