// Rows of a snapshot that the target would refuse, found by plan and by
// migrate before anything is written: each kind of problem planted in a real
// snapshot, then plan lists it with its key and migrate refuses with plan's
// line, leaving the target and the snapshot's directory as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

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

// A text no compression can shrink much: printable bytes drawn at random
// (seeded, so the same every run).
std::string incompressible(std::size_t n) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> pick(33, 126);
  std::string s(n, ' ');
  for (char& c : s) c = static_cast<char>(pick(gen));
  return s;
}

class DataCheckRun : public ::testing::Test {
 public:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    if (!testing::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    snap_ = dir_.file("snap.db");
  }
  void freshSnapshot() {
    std::filesystem::copy_file(testing::cachedSample(1, 3), snap_, std::filesystem::copy_options::overwrite_existing);
  }
  // Runs statements on the snapshot, the last one with text bound to ?1 when given.
  void onSource(const std::string& sql, const std::string& bound = "") {
    auto src = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::Create);
    if (bound.empty()) {
      src.exec(sql);
      return;
    }
    sql::SqliteStmt st = src.prepare(sql);
    st.bind(1, std::string_view(bound));
    while (st.step()) {
    }
  }
  ProcessResult plan(const ScratchDatabase& db, const std::string& limit) {
    return runFerrowain({"plan", "--source", snap_, "--target", db.dsn(), "--migration-id", "m1", "--limit", limit,
                         "--jobs", "3"});
  }
  ProcessResult migrate(const ScratchDatabase& db) {
    return runFerrowain({"migrate", "--source", snap_, "--target", db.dsn(), "--migration-id", "m1", "--jobs", "3"});
  }
  TempDir dir_;
  std::string snap_;
};

TEST_F(DataCheckRun, PlanListsEveryRowTheTargetWouldRefuseAndMigrateWritesNothing) {
  const std::string wide = incompressible(6000);
  struct Case {
    const char* name;
    std::function<void(DataCheckRun&)> plant;
    std::string group;  // plan's line for the rule, after "  表 "
    std::string row;    // the first row's line
    std::string more;   // the line for the rows past --limit 2, when there are
  } cases[] = {
      {"rows whose parent is missing",
       [](DataCheckRun& t) {
         t.onSource("UPDATE messages SET id='m-orphan-' || rowid, conversation_id='c-gone' "
                    "WHERE rowid IN (SELECT rowid FROM messages ORDER BY rowid LIMIT 3)");
       },
       "messages 外键 messages_conversation_id_fkey（conversation_id → conversations(id)）：3 行",
       "键 id=\"m-orphan-1\"：conversation_id=\"c-gone\" 在 conversations 中没有对应行", "…另有 1 行"},
      {"a NULL primary key",
       [](DataCheckRun& t) {
         t.onSource("INSERT INTO projects (rowid, id, name, settings, created_at, updated_at, owner) "
                    "SELECT 9001, NULL, 'p', '{}', 't', 't', owner FROM users LIMIT 1");
       },
       "projects 主键列 id：1 行", "键 id=NULL（rowid 9001）：值为 NULL", ""},
      {"an index entry wider than a btree page takes",
       [&](DataCheckRun& t) {
         t.onSource("UPDATE messages SET id='m-wide', request_id=?1 WHERE rowid=(SELECT MAX(rowid) FROM messages)", wide);
       },
       "messages 索引 uq_messages_conv_request（conversation_id, request_id）：1 行",
       "键 id=\"m-wide\"：条目 6032 字节，超出 btree 上限 2704 字节（request_id 6000 字节）", ""},
      {"a text in a boolean column",
       [](DataCheckRun& t) { t.onSource("UPDATE conversations SET id='c-flag', archived='yes' WHERE rowid=(SELECT MIN(rowid) FROM conversations)"); },
       "conversations 列 archived（boolean）：1 行", "键 id=\"c-flag\"：TEXT 值不是整数", ""},
      {"a fraction in an integer column",
       [](DataCheckRun& t) { t.onSource("UPDATE messages SET id='m-real', excluded=2.5 WHERE rowid=(SELECT MIN(rowid) FROM messages)"); },
       "messages 列 excluded（integer）：1 行", "键 id=\"m-real\"：REAL 值不是整数", ""},
      {"an integer past its column's range",
       [](DataCheckRun& t) { t.onSource("UPDATE messages SET id='m-big', seq=99999999999 WHERE rowid=(SELECT MIN(rowid) FROM messages)"); },
       "messages 列 seq（integer）：1 行", "键 id=\"m-big\"：INTEGER 值超出该列类型的范围", ""},
      {"a NUL byte in a text",
       [](DataCheckRun& t) { t.onSource("UPDATE messages SET id='m-nul', role=CAST(x'61006200' AS TEXT) WHERE rowid=(SELECT MIN(rowid) FROM messages)"); },
       "messages 列 role（text）：1 行", "键 id=\"m-nul\"：TEXT 值含 NUL 字节", ""},
      {"a text that is not UTF-8",
       [](DataCheckRun& t) { t.onSource("UPDATE messages SET id='m-bytes', parts=CAST(x'41ff42' AS TEXT) WHERE rowid=(SELECT MIN(rowid) FROM messages)"); },
       "messages 列 parts（text）：1 行", "键 id=\"m-bytes\"：TEXT 值不是有效的 UTF-8 文本", ""},
      {"a blob that is not UTF-8 in a text column",
       [](DataCheckRun& t) { t.onSource("UPDATE messages SET id='m-blob', parts=x'41ff42' WHERE rowid=(SELECT MIN(rowid) FROM messages)"); },
       "messages 列 parts（text）：1 行", "键 id=\"m-blob\"：BLOB 值不是有效的 UTF-8 文本", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshSnapshot();
    c.plant(*this);
    ScratchDatabase db;
    std::vector<std::string> before = testing::catalogueDump(db);

    ProcessResult p = plan(db, "2");
    EXPECT_EQ(p.status, 1) << p.err;
    EXPECT_EQ(p.out.rfind("plan：migrate 会被拒绝", 0), 0u) << p.out;
    std::size_t group = p.out.find("\n  表 " + c.group + "\n");
    ASSERT_NE(group, std::string::npos) << p.out;
    EXPECT_EQ(p.out.find("\n    " + c.row + "\n"), p.out.find('\n', group + 1)) << p.out;
    if (!c.more.empty()) {
      EXPECT_NE(p.out.find("    " + c.more + "（--limit 调大可列出）\n"), std::string::npos) << p.out;
    }
    EXPECT_EQ(p.err.rfind("ferrowain: 快照中有目标会拒绝的行：表 ", 0), 0u) << p.err;

    ProcessResult m = migrate(db);
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.out, "");
    EXPECT_EQ(m.err, p.err);
    EXPECT_EQ(testing::catalogueDump(db), before);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("migrate-artifacts")));
  }
}

// Every problem at once: each rule keeps its own count, and migrate's line
// names the first in copy order with the total.
TEST_F(DataCheckRun, EveryRuleIsCountedOnItsOwn) {
  freshSnapshot();
  onSource("UPDATE conversations SET archived='no' WHERE rowid IN (SELECT rowid FROM conversations LIMIT 2);"
           "UPDATE messages SET conversation_id='c-gone' WHERE rowid IN (SELECT rowid FROM messages LIMIT 4)");
  ScratchDatabase db;
  std::string report = dir_.file("plan.json");
  ProcessResult p = runFerrowain({"plan", "--source", snap_, "--target", db.dsn(), "--limit", "0", "--out", report});
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.out.find("数据检查：目标会拒绝 6 行"), std::string::npos) << p.out;
  // The report holds the same rules, and the refusal among its problems.
  std::string json = testing::compactOf(testing::readFile(report));
  EXPECT_NE(json.find("\"decision\":\"refused\""), std::string::npos) << json;
  EXPECT_NE(json.find("{\"certain\":true,\"rows\":null,\"rows_total\":2,\"rule\":\"列 archived（boolean）\","
                      "\"table\":\"conversations\"}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"message\":\"快照中有目标会拒绝的行："), std::string::npos) << json;
  EXPECT_NE(p.out.find("  表 conversations 列 archived（boolean）：2 行\n    …另有 2 行"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("（conversation_id → conversations(id)）：4 行\n    …另有 4 行"), std::string::npos) << p.out;
  EXPECT_NE(p.err.find("表 conversations 列 archived（boolean），键 id="), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("（共 6 行；"), std::string::npos) << p.err;
}

// An entry the server may compress small enough is said, and stops nothing:
// the server takes it.
TEST_F(DataCheckRun, AnEntryThatMayFitOnceCompressedDoesNotStopTheRun) {
  freshSnapshot();
  onSource("UPDATE messages SET id='m-long', request_id=?1 WHERE rowid=(SELECT MAX(rowid) FROM messages)",
           std::string(6000, 'r'));
  ScratchDatabase db;
  ProcessResult p = plan(db, "10");
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.err, "");
  EXPECT_NE(p.out.find("数据检查：1 行可能被拒绝"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("    键 id=\"m-long\"：条目未压缩时 6032 字节，可能超出 btree 上限 2704 字节"), std::string::npos)
      << p.out;
  ProcessResult m = migrate(db);
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(db.scalar("SELECT length(request_id) FROM messages WHERE id='m-long'"), "6000");
}

}  // namespace
}  // namespace ferrowain
