// Ctrl-C and SIGTERM at a terminal: the command stops in order. The status
// line is erased, one line says how to go on, the exit status names the
// signal, a target's open transaction is rolled back and its lock released,
// and an unfinished snapshot is not left under the name asked for.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/error.h"
#include "sql/pg_connection.h"
#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::TempDir;

const std::string kErase = "\r\x1b[J";

std::string stopLine(const char* sig) {
  return cat("ferrowain: 运行已中断（", sig, "）：未完成的部分已回滚，原样重跑同一命令即可继续\n");
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct SignalCase {
  int sig;
  const char* name;
  int status;
};
const SignalCase kSignals[] = {{SIGINT, "SIGINT", 130}, {SIGTERM, "SIGTERM", 143}};

// The signal arrives while the copy waits on the server for a table that
// another session holds locked, so the server wait itself must be broken.
TEST(InterruptCli, MigrateStopsInOrderAndTheSameCommandResumes) {
  if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
  for (const SignalCase& c : kSignals) {
    SCOPED_TRACE(c.name);
    TempDir t;
    testing::buildSample(t.file("snap.db"));
    testing::ScratchDatabase target;
    std::vector<std::string> argv = {FERROWAIN_BIN, "migrate", "--source", "snap.db", "--target", target.dsn(),
                                     "--migration-id", "stop", "--out", "report.json"};
    std::unique_ptr<sql::PgConnection> holder;
    bool signalled = false;
    testing::PtyOptions o;
    o.cwd = t.path();
    o.cols = 200;
    o.timeoutSeconds = 120;
    o.watcher = [&](const std::string& screen, const testing::PtyControl& pty) {
      if (!holder && screen.find("表 1/39") != std::string::npos) {
        // The schema exists from the first table on; a table far down the order is locked well before.
        holder = sql::PgConnection::connect(target.dsn());
        holder->exec("BEGIN; LOCK TABLE audit_events IN ACCESS EXCLUSIVE MODE");
      }
      if (!signalled && screen.find("表 26/39 audit_events 复制") != std::string::npos) {
        signalled = true;
        pty.signal(c.sig);
      }
    };
    auto r = testing::runUnderPty(argv, o);
    ASSERT_TRUE(signalled) << r.screen;
    EXPECT_EQ(r.status, c.status) << r.screen;
    EXPECT_TRUE(endsWith(r.screen, kErase + stopLine(c.name))) << r.screen;
    EXPECT_EQ(r.screen.find("{\n"), std::string::npos) << "no report";
    holder->exec("ROLLBACK");

    // The interrupted table's copy was rolled back, the earlier tables stay done.
    EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM audit_events"), "0");
    EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM migration_table_state WHERE table_name='audit_events'"), "0");
    EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM migration_table_state WHERE state='done'"), "25");
    // The lock went with the run: the same command runs to the end at once.
    auto again = testing::runFerrowain({"migrate", "--source", "snap.db", "--target", target.dsn(),
                                        "--migration-id", "stop", "--out", "report.json"},
                                       t.path());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM migration_control WHERE finished_at IS NOT NULL"), "1");
  }
}

// Stopped after the snapshot was written but before its verdict: the name
// asked for stays free, so the same command can simply be run again.
TEST(InterruptCli, AnInterruptedBackupLeavesNoSnapshot) {
  TempDir t;
  testing::buildSample(t.file("live.db"), 10);
  for (const SignalCase& c : kSignals) {
    SCOPED_TRACE(c.name);
    bool signalled = false;
    testing::PtyOptions o;
    o.cwd = t.path();
    o.watcher = [&](const std::string& screen, const testing::PtyControl& pty) {
      if (!signalled && screen.find("backup：快照完整性校验…") != std::string::npos) {
        signalled = true;
        pty.signal(c.sig);
      }
    };
    auto r = testing::runUnderPty({FERROWAIN_BIN, "backup", "--source", "live.db", "--out", "snap/s.db"}, o);
    ASSERT_TRUE(signalled) << r.screen;
    EXPECT_EQ(r.status, c.status) << r.screen;
    EXPECT_TRUE(endsWith(r.screen, kErase + stopLine(c.name))) << r.screen;
    EXPECT_EQ(testing::runProcess({"/bin/ls", "-A", t.file("snap")}).out, "");
    auto again = testing::runFerrowain({"backup", "--source", "live.db", "--out", "snap/s.db"}, t.path());
    EXPECT_EQ(again.status, 0) << again.err;
    ASSERT_EQ(::unlink(t.file("snap/s.db").c_str()), 0);
  }
}

// The same stop while backup waits for the backend's lock on the live file.
TEST(InterruptCli, ABackupWaitingForTheLiveFilesLockStops) {
  TempDir t;
  testing::buildSample(t.file("live.db"));
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(t.file("live.db").c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  bool signalled = false;
  testing::PtyOptions o;
  o.cwd = t.path();
  o.timeoutSeconds = 60;
  o.watcher = [&](const std::string& screen, const testing::PtyControl& pty) {
    if (!signalled && screen.find("backup：VACUUM INTO 生成快照…") != std::string::npos) {
      signalled = true;
      pty.signal(SIGINT);
    }
  };
  auto r = testing::runUnderPty({FERROWAIN_BIN, "backup", "--source", "live.db", "--out", "s.db"}, o);
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  EXPECT_EQ(r.status, 130) << r.screen;
  EXPECT_TRUE(endsWith(r.screen, kErase + stopLine("SIGINT"))) << r.screen;
  struct stat st {};
  EXPECT_NE(::lstat(t.file("s.db").c_str(), &st), 0);
}

}  // namespace
}  // namespace ferrowain
