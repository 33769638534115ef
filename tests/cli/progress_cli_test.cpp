// The status line exists only for an operator at a terminal: under a
// pseudo-terminal it is drawn and erased before the result line; through
// pipes not one extra byte is written.
#include <gtest/gtest.h>

#include "common/progress.h"
#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/pty.h"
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
  auto built = testing::runProcess({FERROWAIN_SAMPLE_BIN, "--out", t.file("snap.db"), "--scale", "1"});
  ASSERT_EQ(built.status, 0) << built.err;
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
  auto built = testing::runProcess({FERROWAIN_SAMPLE_BIN, "--out", t.file("snap.db"), "--scale", "1"});
  ASSERT_EQ(built.status, 0) << built.err;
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
