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

const std::string kErase = "\r\x1b[K";

TEST(ProgressCli, BackupDrawsItsPhasesOnATerminalAndErasesThemBeforeTheResult) {
  TempDir t;
  testing::makeFullSourceDb(t.file("live.db"));
  auto r = testing::runUnderPty({FERROWAIN_BIN, "backup", "--source", "live.db", "--out", "snap.db"}, t.path());
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_NE(r.screen.find(kErase + "backup：VACUUM INTO 生成快照…"), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find(kErase + "backup：计算快照 SHA-256…"), std::string::npos) << r.screen;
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
  EXPECT_NE(r.screen.find(kErase + "表 8/39 messages 复制："), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find(kErase + "校验 "), std::string::npos);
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
            "报告：out/r.json\n");
  EXPECT_EQ(runSummary({}, 0, "").substr(runSummary({}, 0, "").rfind("报告")), "报告：标准输出\n");
}

// The pieces the status line drew, between the erase sequences.
std::vector<std::string> drawnLines(const std::string& screen) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = screen.find(kErase, at)) != std::string::npos) {
    at += kErase.size();
    std::size_t end = screen.find_first_of("\r\n", at);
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
  std::size_t summary = r.screen.find("表                  行数");
  ASSERT_NE(summary, std::string::npos) << r.screen;
  ASSERT_GT(summary, resizedAt);
  std::string after = r.screen.substr(resizedAt, summary - resizedAt);
  std::vector<std::string> lines = drawnLines(after.substr(after.find(kErase) + 1));
  ASSERT_GT(lines.size(), 10u);
  for (const std::string& l : lines) EXPECT_LE(displayWidth(l), 39u) << l;

  std::string tail = r.screen.substr(summary);
  EXPECT_NE(tail.find("\nmessages            2444  "), std::string::npos) << tail;
  EXPECT_NE(tail.find("\n合计（39 表）       9875  "), std::string::npos) << tail;
  EXPECT_TRUE(tail.size() > 16 && tail.substr(tail.size() - 16) == "报告：r.json\n") << tail;
  EXPECT_EQ(tail.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace ferrowain
