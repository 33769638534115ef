// The link to the server goes silent under a running migrate --jobs 4 (every
// packet dropped, nothing refused): a blackhole between a network namespace
// of the test's own, where the run is, and a server of its own listening on
// the namespace's link. Ctrl-C stops the run within seconds with its line;
// left alone, the run fails by itself instead of hanging; and either way the
// server ends the vanished client's sessions, and with them the migrate
// lock, so the next run over another path takes the target and resumes.
// Needs root, ip and nft; skipped otherwise.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "common/error.h"
#include "faults/fault_kit.h"
#include "faults/migrate_target.h"
#include "faults/own_server.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using faults::Outcome;
using faults::Proc;

const char* kIp = "/usr/sbin/ip";
const char* kNft = "/usr/sbin/nft";

// A namespace joined to this host by a veth pair with addresses of a /30
// of its own; removed (with the pair) on every way out.
class LinkedNamespace {
 public:
  LinkedNamespace() {
    int tag = static_cast<int>(::getpid() % 100000);
    static int count = 0;
    tag = tag * 4 + (count++ % 4);
    name_ = cat("fwsn", tag);
    std::string host = cat("fwh", tag), peer = cat("fwp", tag);
    int net = tag % 250;
    hostAddr_ = cat("10.233.", net, ".1");
    peerAddr_ = cat("10.233.", net, ".2");
    std::vector<std::vector<std::string>> steps = {
        {kIp, "netns", "add", name_},
        {kIp, "link", "add", host, "type", "veth", "peer", "name", peer},
        {kIp, "link", "set", peer, "netns", name_},
        {kIp, "addr", "add", hostAddr_ + "/30", "dev", host},
        {kIp, "link", "set", host, "up"},
        {kIp, "netns", "exec", name_, kIp, "addr", "add", peerAddr_ + "/30", "dev", peer},
        {kIp, "netns", "exec", name_, kIp, "link", "set", peer, "up"},
        {kIp, "netns", "exec", name_, kIp, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      auto r = testing::runProcess(step);
      if (r.status != 0) {
        error_ = step[1] + " " + step[2] + ": " + r.err;
        return;
      }
    }
    ok_ = true;
  }
  ~LinkedNamespace() { testing::runProcess({kIp, "netns", "del", name_}); }
  LinkedNamespace(const LinkedNamespace&) = delete;
  LinkedNamespace& operator=(const LinkedNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  const std::string& hostAddr() const { return hostAddr_; }
  const std::string& peerAddr() const { return peerAddr_; }

  // From now on every packet in or out of the namespace is dropped.
  bool blackhole(const std::string& rulesFile) {
    testing::writeFile(rulesFile,
                       "table inet blackhole {\n"
                       "  chain in { type filter hook input priority -300; policy drop; }\n"
                       "  chain out { type filter hook output priority -300; policy drop; }\n"
                       "}\n");
    return testing::runProcess({kIp, "netns", "exec", name_, kNft, "-f", rulesFile}).status == 0;
  }

 private:
  std::string name_, hostAddr_, peerAddr_, error_;
  bool ok_ = false;
};

class SilentNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    if (!faults::fileExists(kIp) || !faults::fileExists(kNft)) GTEST_SKIP() << "needs ip and nft (scripts/setup.sh)";
    if (!faults::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    link_ = std::make_unique<LinkedNamespace>();
    ASSERT_TRUE(link_->ok()) << link_->error();
    // The server listens on the link too and trusts the namespace's address.
    ::setenv("PG_SANDBOX_LINK", (link_->hostAddr() + " " + link_->peerAddr() + "/32").c_str(), 1);
    server_ = std::make_unique<faults::OwnServer>();
    ::unsetenv("PG_SANDBOX_LINK");
    if (!server_->ok()) GTEST_SKIP() << "no server of the test's own: " << server_->startError();
    faults::Probe(server_->localDsn()).exec("CREATE DATABASE target");
    snap_ = dir_.file("snap.db");
    faults::buildSample(snap_, 30, 5);
  }

  std::vector<std::string> migrateArgs(const std::string& dsn) {
    return {FERROWAIN_BIN, "migrate", "--source", snap_, "--target", dsn, "--migration-id", "silent",
            "--out", dir_.file("report.json"), "--jobs", "4"};
  }

  // Starts the run inside the namespace and cuts the link once its copy is
  // under way (a table done, others in flight).
  std::unique_ptr<Proc> runThenCut() {
    std::vector<std::string> argv = {kIp, "netns", "exec", link_->name()};
    for (const std::string& a : migrateArgs(cat("host=", link_->hostAddr(), " port=", server_->port(),
                                                " user=postgres dbname=target application_name=", faults::kVictimApp)))
      argv.push_back(a);
    auto run = std::make_unique<Proc>(argv, dir_.path(), "cut");
    faults::Probe watch(server_->localDsn("target"));
    bool copying = faults::pollUntil(
        [&] {
          return watch.scalar("SELECT count(*) FROM pg_class WHERE relname = 'migration_table_state'") == "1" &&
                 watch.scalar("SELECT count(*) FROM migration_table_state") != "0";
        },
        [&] { return run->running(); }, std::chrono::seconds(240));
    EXPECT_TRUE(copying) << "the run ended before its copy was under way: " << run->errSoFar();
    if (!copying) return nullptr;
    EXPECT_TRUE(link_->blackhole(dir_.file("blackhole.nft")));
    return run;
  }

  // The server lets go of the vanished client: its sessions end, the
  // migrate lock with them. Returns the seconds it took, -1 past the bound.
  double serverLetsGo() {
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(180)) {
      faults::Probe p(server_->localDsn());
      if (p.scalar(cat("SELECT count(*) FROM pg_stat_activity WHERE application_name = '", faults::kVictimApp,
                       "'")) == "0")
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return -1;
  }

  // The same command by another path takes the lock and finishes the migration.
  void nextRunResumes() {
    Outcome o = testing::runProcess(migrateArgs(server_->localDsn("target")), dir_.path());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(faults::Probe(server_->localDsn("target"))
                  .scalar("SELECT count(*) FROM migration_control WHERE verified_at IS NOT NULL"),
              "1");
  }

  std::unique_ptr<LinkedNamespace> link_;  // outlives the server: destroyed last
  std::unique_ptr<faults::OwnServer> server_;
  testing::TempDir dir_;
  std::string snap_;
};

// The operator's Ctrl-C while every statement waits on a server that no
// longer answers: cancels cannot get through, and the run must not wait for
// them. The bound is far below what the TCP timeouts alone would take.
TEST_F(SilentNetwork, CtrlCStopsTheRunWithinSeconds) {
  std::unique_ptr<Proc> run = runThenCut();
  ASSERT_TRUE(run);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the run is now waiting on the silent link
  auto signalled = std::chrono::steady_clock::now();
  run->signal(SIGINT);
  Outcome o = run->wait(std::chrono::seconds(20));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  ASSERT_NE(o.status, -1) << "the run did not stop within 20 s of Ctrl-C: " << o.err;
  EXPECT_EQ(o.status, 130) << o.err;
  EXPECT_EQ(o.err, "ferrowain: 运行已中断（SIGINT）：未完成的部分已回滚，原样重跑同一命令即可继续\n");
  double released = serverLetsGo();
  std::cout << "[faults]   stopped " << took << " s after Ctrl-C; the server let go after " << released << " s"
            << std::endl;
  ASSERT_GE(released, 0) << "the server still holds the vanished client's sessions";
  nextRunResumes();
}

// Nobody there to press Ctrl-C: the run's own sockets give up on the
// silent server and it fails with one line instead of hanging.
TEST_F(SilentNetwork, LeftAloneTheRunFailsInsteadOfHanging) {
  std::unique_ptr<Proc> run = runThenCut();
  ASSERT_TRUE(run);
  auto cut = std::chrono::steady_clock::now();
  Outcome o = run->wait(std::chrono::seconds(180));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count();
  ASSERT_NE(o.status, -1) << "the run hangs on the silent link";
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(faults::lineCount(o.err), 1) << o.err;
  EXPECT_EQ(o.err.rfind("ferrowain: ", 0), 0u) << o.err;
  double released = serverLetsGo();
  std::cout << "[faults]   failed " << took << " s after the cut: " << o.err << "[faults]   the server let go after "
            << released << " s" << std::endl;
  ASSERT_GE(released, 0) << "the server still holds the vanished client's sessions";
  nextRunResumes();
}

}  // namespace
}  // namespace ferrowain
