// Names that hold terminal control sequences (a path, a column of the
// target's catalogue) reach the terminal only escaped: every byte below 0x20
// but the final newline, and 0x7f, is printed as \x.. in the error line, the
// backup line and the status line.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/digest.h"
#include "common/error.h"
#include "common/progress.h"
#include "store/store.h"
#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"
#include "unit/source_fixtures.h"

namespace ferrowain {
namespace {

using testing::runFerrowain;
using testing::TempDir;

// ESC sequences that retitle the window and clear the screen, a bell, a
// carriage return, a line break and DEL.
const std::string kEvil = "x\x1b]0;pwned\x07\x1b[2J\rY\n\x7fz";
const std::string kEvilShown = "x\\x1b]0;pwned\\x07\\x1b[2J\\x0dY\\x0a\\x7fz";

// Nothing below 0x20 but the final newline, and no DEL.
bool plainLine(const std::string& s) {
  if (s.empty() || s.back() != '\n') return false;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

TEST(ControlBytesCli, PathsInResultAndErrorLines) {
  TempDir t;
  testing::makeFullSourceDb(t.file("live.db"));
  std::string out = "snap" + kEvil + ".db";
  auto ok = runFerrowain({"backup", "--source", "live.db", "--out", out}, t.path());
  ASSERT_EQ(ok.status, 0) << ok.err;
  FileDigest d = fileSHA256(t.file(out));
  EXPECT_EQ(ok.out, cat("backup ok: snap", kEvilShown, ".db（", d.bytes, " 字节，sha256 ", d.sha256.substr(0, 12),
                        "…，39 表计数一致）\n"));
  EXPECT_EQ(ok.err, "");

  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"backup", "--source", "live.db", "--out", out}, cat("ferrowain: 快照输出已存在（不覆盖）：snap", kEvilShown, ".db\n")},
      {{"inventory", "--source", "none" + kEvil},
       cat("ferrowain: source none", kEvilShown, ": stat none", kEvilShown, ": No such file or directory\n")},
  };
  for (const auto& c : cases) {
    auto r = runFerrowain(c.args, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want);
    // What a terminal receives is the same line.
    auto p = testing::runUnderPty([&] {
      std::vector<std::string> argv{FERROWAIN_BIN};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      return argv;
    }(), t.path());
    EXPECT_EQ(p.status, 1);
    std::string screen = p.screen;
    // The terminal turns the final newline into CR LF.
    if (screen.size() >= 2 && screen.compare(screen.size() - 2, 2, "\r\n") == 0) screen.replace(screen.size() - 2, 2, "\n");
    EXPECT_EQ(screen, c.want);
  }
}

// A flag typed with control bytes in its name is named escaped; the listing
// after it is unchanged.
TEST(ControlBytesCli, FlagErrorLine) {
  TempDir t;
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"inventory", "-" + kEvil}, "flag provided but not defined: -" + kEvilShown + "\n"},
      {{"backup", "--=" + kEvil}, "bad flag syntax: --=" + kEvilShown + "\n"},
      {{"migrate", "-" + kEvil + "=v"}, "flag provided but not defined: -" + kEvilShown + "\n"},
  };
  for (const auto& c : cases) {
    auto r = runFerrowain(c.args, t.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.firstLine);
    EXPECT_EQ(r.err.find("Usage of "), c.firstLine.size()) << r.err;
  }
}

TEST(ControlBytesCli, StatusLineText) {
  int master = -1, slave = -1;
  termios raw{};
  ::cfmakeraw(&raw);
  ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
  {
    ::setenv("TERM", "xterm", 1);  // whatever terminal runs the tests
    ProgressLine line(slave);
    ASSERT_TRUE(line.enabled());
    line.show("表 " + kEvil);
  }
  ::close(slave);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(master);
  EXPECT_EQ(got, "\r\x1b[J\x1b[?7l表 " + kEvilShown + "\x1b[?7h\r\r\x1b[J");
}

// A column added by hand to the target's table, its name read from the
// target's catalogue into the error line.
TEST(ControlBytesCli, CatalogueNameInTheErrorLine) {
  if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
  if (!testing::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
  TempDir t;
  testing::ScratchDatabase db;
  std::string snap = t.file("snap.db");
  testing::buildSample(snap, 1, 3);
  store::openPostgres(db.dsn(), t.file("prep-artifacts"))->close();
  std::string quoted = kEvil;
  db.exec("ALTER TABLE users ADD COLUMN \"" + quoted + "\" text");
  auto r = runFerrowain({"migrate", "--source", snap, "--target", db.dsn(), "--migration-id", "c1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(plainLine(r.err)) << r.err;
  EXPECT_EQ(r.err.rfind("ferrowain: 目标表 users 的结构与 v25 不符：多出列 ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(kEvilShown), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ferrowain
