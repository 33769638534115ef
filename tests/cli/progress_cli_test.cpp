// The status line exists only for an operator at a terminal: under a
// pseudo-terminal it is drawn and erased before the result line; through
// pipes not one extra byte is written.
#include <gtest/gtest.h>

#include "common/progress.h"
#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"
#include "unit/source_fixtures.h"

namespace ferrowain {
namespace {

using testing::TempDir;

// The erase (back to the line's start, the screen cleared below), and the
// start of a drawn line: the erase, then autowrap off for the text.
const std::string kErase = "\r\x1b[J";
const std::string kDraw = kErase + "\x1b[?7l";

TEST(ProgressCli, BackupDrawsItsPhasesOnATerminalAndErasesThemBeforeTheResult) {
  TempDir t;
  testing::makeFullSourceDb(t.file("live.db"));
  auto r = testing::runUnderPty({FERROWAIN_BIN, "backup", "--source", "live.db", "--out", "snap.db"}, t.path());
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_NE(r.screen.find(kDraw + "backup：VACUUM INTO 生成快照…"), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find(kDraw + "backup：计算快照 SHA-256…"), std::string::npos) << r.screen;
  // The last status is erased, and the result line follows on a clean line.
  std::size_t result = r.screen.find("backup ok: snap.db");
  ASSERT_NE(result, std::string::npos) << r.screen;
  EXPECT_EQ(r.screen.substr(result - kErase.size(), kErase.size()), kErase);
  EXPECT_EQ(r.screen.back(), '\n');
}

TEST(ProgressCli, AnErrorStandsAloneOnItsLineOnATerminal) {
  TempDir t;
  testing::makeFullSourceDb(t.file("live.db"));
  testing::writeFile(t.file("taken.db"), "");
  auto r = testing::runUnderPty({FERROWAIN_BIN, "backup", "--source", "live.db", "--out", "taken.db"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.screen, "ferrowain: 快照输出已存在（不覆盖）：taken.db\n");
}

TEST(ProgressCli, NothingExtraThroughPipes) {
  TempDir t;
  testing::makeFullSourceDb(t.file("live.db"));
  auto r = testing::runFerrowain({"backup", "--source", "live.db", "--out", "snap.db"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.out.rfind("backup ok: snap.db", 0), 0u);
}

TEST(ProgressText, RateAndTimeLeft) {
  struct Case {
    int64_t done, total;
    double seconds;
    const char* want;
  } cases[] = {
      {0, 500, 0, "表 1/2 t：0/500 行"},
      {100, 500, 1.0, "表 1/2 t：100/500 行，100 行/秒，约剩 4 秒"},
      {500, 500, 2.0, "表 1/2 t：500/500 行，250 行/秒"},
      {250, 1000, 0.5, "表 1/2 t：250/1000 行，500 行/秒，约剩 2 秒"},
      {300, -1, 1.0, "表 1/2 t：300 行，300 行/秒"},
  };
  for (const auto& c : cases) EXPECT_EQ(progressText("表 1/2 t", c.done, c.total, c.seconds), c.want);
}

}  // namespace
}  // namespace ferrowain

namespace ferrowain {
namespace {

// The whole migrate under a terminal: the live line names the table and its
// place in the copy order, and it is gone before the report is printed.
TEST(ProgressCli, MigrateShowsTablesOnATerminalAndErasesTheLineBeforeTheReport) {
  if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
  TempDir t;
  testing::buildSample(t.file("snap.db"));
  testing::ScratchDatabase target;
  auto r = testing::runUnderPty(
      {FERROWAIN_BIN, "migrate", "--source", "snap.db", "--target", target.dsn(), "--migration-id", "tty"}, t.path());
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_NE(r.screen.find(kDraw + "表 8/39 messages 复制："), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find(kDraw + "校验 "), std::string::npos);
  std::size_t report = r.screen.find("{\n  \"command\": \"migrate\"");
  ASSERT_NE(report, std::string::npos);
  EXPECT_EQ(r.screen.substr(report - kErase.size(), kErase.size()), kErase);
  EXPECT_EQ(r.screen.find('\r', report), std::string::npos) << "nothing drawn after the report";
}

TEST(ProgressCli, MigrateWritesNothingExtraThroughPipes) {
  if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
  TempDir t;
  testing::buildSample(t.file("snap.db"));
  testing::ScratchDatabase target;
  auto r = testing::runFerrowain(
      {"migrate", "--source", "snap.db", "--target", target.dsn(), "--migration-id", "pipe"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.out.rfind("{\n  \"command\": \"migrate\"", 0), 0u);
}

}  // namespace
}  // namespace ferrowain

#include "common/utf8.h"
#include "ferrowain/run_summary.h"

namespace ferrowain {
namespace {

TEST(ProgressText, ClippedToTheTerminalByDisplayWidth) {
  struct Case {
    const char* text;
    int cols;
    const char* want;
  } cases[] = {
      {"abcdef", 0, "abcdef"},   // width unknown: as it is
      {"abcdef", 7, "abcdef"},   // fits, the last column left free
      {"abcdef", 6, "abcde"},
      {"表 8/39", 5, "表 8"},    // a Chinese character takes two columns
      {"表表表", 6, "表表"},
      {"表表表", 5, "表表"},     // never half a character
      {"a表", 3, "a"},
      {"行/秒，约剩", 8, "行/秒，"},
      {"…x", 2, "…"},           // the ellipsis takes one column
  };
  for (const auto& c : cases) EXPECT_EQ(clipLine(c.text, c.cols), c.want) << c.text << " @" << c.cols;
  EXPECT_EQ(displayWidth("表 1/39 projects 复制：0/10 行"), 30u);
}

TEST(ProgressText, TheRunAsAWhole) {
  EXPECT_EQ(runText(false, 7, 39, 2709, 9875, 12), " ｜ 全程：7/39 表，2709/9875 行，约剩 12 秒");
  EXPECT_EQ(runText(true, 0, 39, 0, 9875, -1), " ｜ 全程（校验）：0/39 表，0/9875 行");
}

TEST(RunSummary, AlignedColumnsTotalsAndTheReportsPath) {
  std::vector<SummaryRow> rows = {
      {"projects", 10, 0.04, "done"},
      {"messages", 2444, 0.2, "done(idempotent)"},
      {"run_commands", 0, 0, "done"},
  };
  EXPECT_EQ(runSummary(rows, 1.44, "out/r.json"),
            "表            行数    用时  行/秒  状态\n"
            "projects        10  0.0 秒    250  done\n"
            "messages      2444  0.2 秒  12220  done(idempotent)\n"
            "run_commands     0  0.0 秒      -  done\n"
            "合计（3 表）  2454  1.4 秒   1704\n"
            "校验通过：3/3 表与快照一致\n"
            "报告：out/r.json\n");
  EXPECT_EQ(runSummary({}, 0, "").substr(runSummary({}, 0, "").rfind("报告")), "报告：标准输出\n");
}

// On a narrower terminal the least telling columns go first (the rate, then
// the time), then the names are shortened, and a long path keeps its end;
// no line takes the terminal's last column.
TEST(RunSummary, FitsTheTerminalsWidth) {
  std::vector<SummaryRow> rows = {
      {"projects", 10, 0.04, "done"},
      {"conversation_executions", 2444, 0.2, "done(idempotent)"},
  };
  const std::string path = "/srv/reports/2026-12/migrate-prod.json";
  struct Case {
    int cols;
    std::string want;
  } cases[] = {
      {0,
       "表                       行数    用时  行/秒  状态\n"
       "projects                   10  0.0 秒    250  done\n"
       "conversation_executions  2444  0.2 秒  12220  done(idempotent)\n"
       "合计（2 表）             2454  1.4 秒   1704\n"
       "校验通过：2/2 表与快照一致\n"
       "报告：/srv/reports/2026-12/migrate-prod.json\n"},
      {60,
       "表                       行数    用时  状态\n"
       "projects                   10  0.0 秒  done\n"
       "conversation_executions  2444  0.2 秒  done(idempotent)\n"
       "合计（2 表）             2454  1.4 秒\n"
       "校验通过：2/2 表与快照一致\n"
       "报告：/srv/reports/2026-12/migrate-prod.json\n"},
      {40,
       "表               行数  状态\n"
       "projects           10  done\n"
       "conversation_e…  2444  done(idempotent)\n"
       "合计（2 表）     2454\n"
       "校验通过：2/2 表与快照一致\n"
       "报告：…eports/2026-12/migrate-prod.json\n"},
      {20,
       "表            行数…\n"
       "projects        10…\n"
       "conversatio…  2444…\n"
       "合计（2 表）  2454\n"
       "校验通过：2/2 表与…\n"
       "报告：…te-prod.json\n"},
  };
  for (const Case& c : cases) {
    std::string got = runSummary(rows, 1.44, path, c.cols);
    EXPECT_EQ(got, c.want) << c.cols;
    if (c.cols == 0) continue;
    for (std::size_t at = 0, end; at < got.size(); at = end + 1) {
      end = got.find('\n', at);
      EXPECT_LT(displayWidth(got.substr(at, end - at)), static_cast<std::size_t>(c.cols)) << got.substr(at, end - at);
    }
  }
}

// The pieces the status line drew, between the erase sequences.
std::vector<std::string> drawnLines(const std::string& screen) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = screen.find(kDraw, at)) != std::string::npos) {
    at += kDraw.size();
    std::size_t end = screen.find("\x1b[?7h", at);
    out.push_back(screen.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return out;
}

// On a narrow terminal that is made narrower mid-run, no drawn line is wider
// than the terminal then (a wider one wraps and can no longer be erased);
// the run as a whole is shown; the summary closes the run.
TEST(ProgressCli, MigrateFollowsTheTerminalsWidthAndEndsWithASummary) {
  if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
  TempDir t;
  testing::buildSample(t.file("snap.db"));
  testing::ScratchDatabase target;
  std::size_t resizedAt = std::string::npos;
  testing::PtyOptions o;
  o.cwd = t.path();
  o.cols = 200;
  o.watcher = [&](const std::string& screen, const testing::PtyControl& pty) {
    if (resizedAt == std::string::npos && screen.find("表 8/39") != std::string::npos) {
      pty.resize(40);
      resizedAt = screen.size();
    }
  };
  auto r = testing::runUnderPty({FERROWAIN_BIN, "migrate", "--source", "snap.db", "--target", target.dsn(),
                                 "--migration-id", "narrow", "--out", "r.json"},
                                o);
  ASSERT_EQ(r.status, 0) << r.screen;
  ASSERT_NE(resizedAt, std::string::npos);
  std::vector<std::string> before = drawnLines(r.screen.substr(0, resizedAt));
  // Some wide line was drawn whole while the terminal was wide ...
  EXPECT_NE(r.screen.substr(0, resizedAt).find("｜ 全程：0/39 表，0/9875 行"), std::string::npos);
  // ... and once the resize has been seen, every line fits in 39 columns.
  std::size_t heading = r.screen.find("行数", resizedAt);
  ASSERT_NE(heading, std::string::npos) << r.screen;
  std::size_t summary = r.screen.rfind(kErase, heading) + kErase.size();
  ASSERT_GT(summary, resizedAt);
  std::string after = r.screen.substr(resizedAt, summary - resizedAt);
  std::vector<std::string> lines = drawnLines(after.substr(after.find(kDraw) + 1));
  ASSERT_GT(lines.size(), 10u);
  for (const std::string& l : lines) EXPECT_LE(displayWidth(l), 39u) << l;

  // The summary fits the narrowed terminal too.
  std::string tail = r.screen.substr(summary);
  EXPECT_NE(tail.find("\nmessages "), std::string::npos) << tail;
  EXPECT_NE(tail.find("\n合计（39 表） "), std::string::npos) << tail;
  EXPECT_NE(tail.find(" 9875  "), std::string::npos) << tail;
  EXPECT_NE(tail.find("\n校验通过：39/39 表与快照一致\n"), std::string::npos) << tail;
  EXPECT_TRUE(tail.size() > 16 && tail.substr(tail.size() - 16) == "报告：r.json\n") << tail;
  EXPECT_EQ(tail.find('\r'), std::string::npos);
  for (std::size_t at = 0, end; at < tail.size(); at = end + 1) {
    end = tail.find('\n', at);
    EXPECT_LE(displayWidth(tail.substr(at, end - at)), 39u) << tail.substr(at, end - at);
  }
}

}  // namespace
}  // namespace ferrowain

#include <csignal>

#include "sql/pg_connection.h"
#include "support/screen.h"

namespace ferrowain {
namespace {

// A migrate held at a table that another session keeps locked, so that the
// test acts on the terminal while the status line stands still.
struct HeldMigrate {
  TempDir t;
  testing::ScratchDatabase target;
  std::unique_ptr<sql::PgConnection> holder;
  HeldMigrate() { testing::buildSample(t.file("snap.db")); }
  std::vector<std::string> argv() {
    return {FERROWAIN_BIN, "migrate", "--source", "snap.db", "--target", target.dsn(), "--migration-id", "held",
            "--out", "r.json"};
  }
  // Call from the watcher: locks a table far down the order once the schema
  // exists; true once the run waits at it with its line drawn.
  bool heldAtItsTable(const std::string& screen) {
    if (!holder && screen.find("表 1/39") != std::string::npos) {
      holder = sql::PgConnection::connect(target.dsn());
      holder->exec("BEGIN; LOCK TABLE audit_events IN ACCESS EXCLUSIVE MODE");
    }
    return holder && screen.find("表 26/39 audit_events 复制") != std::string::npos;
  }
  void release() { holder->exec("ROLLBACK"); }
};

std::vector<std::string> seen(const std::string& bytes, int cols) {
  testing::Screen screen(cols);
  screen.feed(bytes);
  EXPECT_EQ(screen.unknownSequences(), 0);
  return screen.rows();
}

// Ctrl-C typed at a terminal that echoes it, with the status line as wide as
// the terminal allows: what stays on the screen is the stop line alone.
TEST(ProgressCli, CtrlCAtFullWidthLeavesOnlyTheStopLine) {
  if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
  HeldMigrate run;
  bool typed = false;
  testing::PtyOptions o;
  o.cwd = run.t.path();
  o.cols = 80;
  o.cooked = true;
  o.timeoutSeconds = 120;
  o.watcher = [&](const std::string& screen, const testing::PtyControl& pty) {
    if (!typed && run.heldAtItsTable(screen)) {
      typed = true;
      pty.type("\x03");
    }
  };
  auto r = testing::runUnderPty(run.argv(), o);
  run.release();
  ASSERT_TRUE(typed) << r.screen;
  EXPECT_EQ(r.status, 130) << r.screen;
  EXPECT_NE(r.screen.find("^C"), std::string::npos) << "the terminal echoed the key";
  EXPECT_EQ(seen(r.screen, 80),
            std::vector<std::string>{"ferrowain: 运行已中断（SIGINT）：未完成的部分已回滚，原样重跑同一命令即可继续"})
      << r.screen;
}

// The window narrowed from 80 to 40 columns while the line stands there,
// rewrapping it into two rows: the run goes on, and at the end the screen
// holds the summary alone, every line of it within the new width.
TEST(ProgressCli, AResizeLeavesNoPieceOfTheOldLineAndTheSummaryFits) {
  if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
  HeldMigrate run;
  std::size_t resizedAt = std::string::npos;
  testing::PtyOptions o;
  o.cwd = run.t.path();
  o.cols = 80;
  o.cooked = true;
  o.timeoutSeconds = 120;
  o.watcher = [&](const std::string& screen, const testing::PtyControl& pty) {
    if (resizedAt == std::string::npos && run.heldAtItsTable(screen)) {
      resizedAt = screen.size();
      pty.resize(40);
      run.release();
    }
  };
  auto r = testing::runUnderPty(run.argv(), o);
  ASSERT_NE(resizedAt, std::string::npos) << r.screen;
  ASSERT_EQ(r.status, 0) << r.screen;
  testing::Screen screen(80);
  screen.feed(r.screen.substr(0, resizedAt));
  ASSERT_GE(screen.rows().size(), 1u);
  EXPECT_GE(displayWidth(screen.rows().back()), 70u) << "the line was drawn wide";
  screen.resize(40);
  EXPECT_EQ(screen.rows().size(), 2u) << "the terminal rewrapped it";
  screen.feed(r.screen.substr(resizedAt));
  EXPECT_EQ(screen.unknownSequences(), 0);
  std::vector<std::string> rows = screen.rows();
  ASSERT_EQ(rows.size(), 39u + 4u) << r.screen;  // heading, 39 tables, totals, verified, report
  EXPECT_EQ(rows.front().rfind("表 ", 0), 0u) << rows.front();
  EXPECT_EQ(rows[rows.size() - 2], "校验通过：39/39 表与快照一致");
  EXPECT_EQ(rows.back(), "报告：r.json");
  for (const std::string& row : rows) EXPECT_LE(displayWidth(row), 39u) << row;
}

// TERM=dumb: not one control sequence and no status line; the results and
// the summary as plain lines.
TEST(ProgressCli, ADumbTerminalGetsPlainLinesOnly) {
  if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
  TempDir t;
  testing::buildSample(t.file("live.db"));
  testing::ScratchDatabase target;
  testing::PtyOptions o;
  o.cwd = t.path();
  o.cols = 80;
  o.env = {{"TERM", "dumb"}};
  struct Step {
    std::vector<std::string> argv;
    std::string firstLine;
  } steps[] = {
      {{FERROWAIN_BIN, "backup", "--source", "live.db", "--out", "snap.db"}, "backup ok: snap.db"},
      {{FERROWAIN_BIN, "migrate", "--source", "snap.db", "--target", target.dsn(), "--migration-id", "dumb", "--out",
        "r.json"},
       "表 "},
      {{FERROWAIN_BIN, "verify", "--source", "snap.db", "--target", target.dsn(), "--out", "v.json"}, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.argv[1]);
    auto r = testing::runUnderPty(s.argv, o);
    EXPECT_EQ(r.status, 0) << r.screen;
    EXPECT_EQ(r.screen.find('\x1b'), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find('\r'), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.rfind(s.firstLine, 0), 0u) << r.screen;
  }
}

}  // namespace
}  // namespace ferrowain
