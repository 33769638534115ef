// The PostgreSQL server stopped under a running migrate, fast (sessions
// terminated) and immediate (the server dies without a word): the run ends
// with one error line and status 1, never a hang and never a success; once the
// server is back the next run resumes, and the last one finishes with a target
// equal to the source. The server is one of the test's own.
#include <gtest/gtest.h>

#include <iostream>

#include "common/error.h"
#include "faults/fault_kit.h"
#include "faults/migrate_target.h"
#include "faults/own_server.h"
#include "faults/table_compare.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using faults::Outcome;
using faults::Proc;
using faults::TargetView;

// With one job and with four, where the tables beside the one the moment
// names are in flight too when the server goes.
class ServerLoss : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!faults::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    server_ = std::make_unique<faults::OwnServer>();
    if (!server_->ok()) GTEST_SKIP() << "no server of the test's own: " << server_->startError();
    faults::Probe(server_->localDsn()).exec("CREATE DATABASE target");
    snap_ = dir_.file("snap.db");
    faults::buildSample(snap_, 30, 13);
    source_ = faults::sourceCountsOf(snap_);
    view_ = std::make_unique<TargetView>(server_->localDsn("target"));
  }

  std::vector<std::string> argv() {
    return {FERROWAIN_BIN, "migrate", "--source", snap_, "--target",
            server_->dsnFor("target") + " application_name=" + faults::kVictimApp, "--migration-id", "loss-1",
            "--out", dir_.file("report.json"), "--jobs", std::to_string(GetParam())};
  }

  // Starts a run, waits for the moment, stops the server with mode, and
  // checks how the run ended; then starts the server again. Returns whether
  // the moment came (a run that went past it is left to finish).
  bool loseServerWhen(const std::string& moment, const std::string& mode, const std::function<bool()>& cond) {
    Proc run(argv(), dir_.path(), cat("run", ++runs_));
    bool hit = faults::pollUntil(cond, [&] { return run.running(); });
    if (!hit) {
      Outcome o = run.wait();
      EXPECT_EQ(o.status, 0) << moment << ": " << o.err;
      std::cout << "[faults]   missed: " << moment << std::endl;
      return false;
    }
    view_.reset();
    server_->stop(mode);
    // Well beyond any wait of the run's own; reaching it is a hang.
    Outcome o = run.wait(std::chrono::seconds(180));
    EXPECT_NE(o.status, -1) << moment << ": the run hangs after the server stopped";
    EXPECT_EQ(o.status, 1) << moment << ": " << o.err;
    EXPECT_EQ(o.out, "") << moment;
    EXPECT_EQ(faults::lineCount(o.err), 1) << moment << ": " << o.err;
    EXPECT_EQ(o.err.rfind("ferrowain: ", 0), 0u) << moment << ": " << o.err;
    // The line says in which phase the server went, never libpq's bare words.
    bool phased = false;
    for (const char* phase : {"table ", "open target: ", "preflight: ", "control tables: ", "lock target: ",
                              "foreign keys: ", "owner check: ", "verification: ", "目标库迁移锁已丢失"})
      phased = phased || o.err.rfind(cat("ferrowain: ", phase), 0) == 0;
    EXPECT_TRUE(phased) << moment << ": " << o.err;
    EXPECT_FALSE(faults::fileExists(dir_.file("report.json"))) << moment;
    std::cout << "[faults]   server stopped (" << mode << "): " << moment << " -> " << o.err << std::flush;
    server_->start();
    view_ = std::make_unique<TargetView>(server_->localDsn("target"));
    view_->checkConsistent(moment, source_);
    ++losses_;
    return true;
  }

  std::unique_ptr<faults::OwnServer> server_;
  testing::TempDir dir_;
  std::string snap_;
  std::map<std::string, int64_t> source_;
  std::unique_ptr<TargetView> view_;
  int runs_ = 0, losses_ = 0;
};

TEST_P(ServerLoss, StoppedUnderTheRunThenResumed) {
  int rounds = std::max(1, faults::soakRounds());
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) {
      faults::Probe admin(server_->localDsn());
      view_.reset();
      admin.exec("DROP DATABASE target WITH (FORCE)");
      admin.exec("CREATE DATABASE target");
      view_ = std::make_unique<TargetView>(server_->localDsn("target"));
    }
    loseServerWhen("inside the copy of events", "fast", [&] { return view_->victimActive("COPY \"events\"%"); });
    loseServerWhen("between tables, the pool's connections idle", "fast", [&] {
      return view_->victimIdleAfter("SELECT state, source_count%") && view_->stateRows() >= 3;
    });
    loseServerWhen("inside the copy of audit_events", "immediate",
                   [&] { return view_->victimActive("COPY \"audit_events\"%"); });
    loseServerWhen("inside the final verification", "immediate", [&] {
      return view_->victimActive("SELECT % FROM \"events\" ORDER BY%") && view_->stateRows() == 39;
    });

    Proc last(argv(), dir_.path(), cat("run", ++runs_));
    Outcome o = last.wait();
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(view_->finished());
    faults::TableComparer cmp(server_->localDsn("target"), snap_);
    std::map<std::string, int64_t> counts;
    EXPECT_EQ(cmp.differences(&counts), std::vector<std::string>{});
    EXPECT_EQ(counts, source_);
    ::unlink(dir_.file("report.json").c_str());
  }
  std::cout << "[faults] server losses survived: " << losses_ << std::endl;
  EXPECT_GE(losses_, 3 * rounds);
}

INSTANTIATE_TEST_SUITE_P(Jobs, ServerLoss, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& p) { return cat("Jobs", p.param); });

}  // namespace
}  // namespace ferrowain
