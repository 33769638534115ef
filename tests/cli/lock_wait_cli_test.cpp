// A run that finds another session holding the target's migrate lock says
// so once, terminal or not, naming the holder as far as its role may see
// (pid, application_name, client, session start), and goes on waiting: once
// the lock is released it runs to the end.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "common/error.h"
#include "sql/pg_connection.h"
#include "support/background_process.h"
#include "support/pg_fixture.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::ScratchDatabase;
using testing::TempDir;

constexpr const char* kNoticeStart = "ferrowain: 正在等待目标库迁移锁：";

struct HolderCase {
  const char* what;
  bool ordinaryRunner;  // the run's role owns the database and is no superuser
  std::string want;     // the line, as a pattern; PID stands for the holder's pid
};

TEST(LockWaitCli, TheHolderIsNamedOnceAndTheRunGoesOnWaiting) {
  if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
  if (!testing::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
  const HolderCase cases[] = {
      {"a superuser sees it all", false,
       "正在等待目标库迁移锁：持有者为 pid PID（application_name lock-holder，客户端 "
       "(127\\.0\\.0\\.1:[0-9]+|local)，会话始于 20[0-9-]+T[0-9:]+Z），继续等待"},
      {"an ordinary role sees pid and name", true,
       "正在等待目标库迁移锁：持有者为 pid PID（application_name lock-holder；其客户端与开始时间需 pg_read_all_stats "
       "才能查看），继续等待"},
  };
  TempDir t;
  testing::buildSample(t.file("snap.db"));
  for (const HolderCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDatabase target;
    std::string dsn = target.dsn();
    std::string role = "lw_" + target.name();
    if (c.ordinaryRunner) {
      target.exec("CREATE ROLE " + role + " LOGIN; ALTER DATABASE " + target.name() + " OWNER TO " + role);
      dsn += " user=" + role;
    }
    // Another session of another role (the superuser) holds the lock.
    auto holder = sql::PgConnection::connect(target.dsn() + " application_name=lock-holder");
    holder->exec("SELECT pg_advisory_lock(hashtext('ferrowain:migrate'))");
    std::vector<sql::Value> row;
    ASSERT_TRUE(holder->queryRow("SELECT pg_backend_pid()", {}, row));
    std::string pid = std::to_string(row[0].i);

    std::string name = c.ordinaryRunner ? "ordinary" : "super";
    testing::BackgroundProcess run({FERROWAIN_BIN, "migrate", "--source", t.file("snap.db"), "--target", dsn,
                                    "--migration-id", "lw", "--out", t.file(name + ".json")},
                                   t.path(), name);
    // A generous bound: the line comes after a few seconds of waiting.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string err;
    while ((err = run.errSoFar()).find('\n') == std::string::npos && run.running() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(run.running()) << "the run must still wait: " << err;
    ASSERT_EQ(err.rfind(kNoticeStart, 0), 0u) << err;
    std::string line = err.substr(std::string("ferrowain: ").size(), err.find('\n') - std::string("ferrowain: ").size());
    std::string pattern = std::regex_replace(c.want, std::regex("PID"), pid);
    EXPECT_TRUE(std::regex_match(line, std::regex(pattern))) << line;
    EXPECT_EQ(target.scalar("SELECT to_regclass('migration_control') IS NULL"), "t") << "nothing recorded while waiting";

    holder->exec("SELECT pg_advisory_unlock(hashtext('ferrowain:migrate'))");
    testing::ProcessResult r = run.wait(std::chrono::seconds(300));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, err.substr(0, err.find('\n') + 1)) << "the line is written once";
    EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM migration_control WHERE verified_at IS NOT NULL"), "1");
    holder.reset();
    if (c.ordinaryRunner) {
      target.exec("ALTER DATABASE " + target.name() + " OWNER TO CURRENT_USER");
      target.exec("REASSIGN OWNED BY " + role + " TO CURRENT_USER; DROP OWNED BY " + role + "; DROP ROLE " + role);
    }
  }
}

}  // namespace
}  // namespace ferrowain
