// backup killed with SIGKILL at many moments of one run: while VACUUM INTO
// writes, during the integrity check, the counts, the hash, the sync and the
// move. The name asked for never holds a file on which no verdict was
// reached: after a kill it is either free, with at most files whose names
// say they are partial beside it, or it holds a snapshot that passed every
// check. The next backup to the same name is never tripped by what a killed
// run left, and the live file never changes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <regex>
#include <thread>

#include "common/digest.h"
#include "common/error.h"
#include "faults/fault_kit.h"
#include "source/source.h"
#include "sql/sqlite.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using faults::Outcome;
using faults::Proc;

bool isPartialName(const std::string& name) {
  static const std::regex partial(R"(snap\.db\.[A-Za-z0-9]{6}\.partial(-journal)?)");
  return std::regex_match(name, partial);
}

class BackupKill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!faults::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    live_ = dir_.file("live.db");
    faults::buildSample(live_, 10, 5);
    liveSha_ = fileSHA256(live_).sha256;
    sql::SqliteDb db = openSourceRO(live_);
    liveCounts_ = sqliteTableCounts(db);
    ::mkdir(dir_.file("snaps").c_str(), 0755);
    out_ = dir_.file("snaps/snap.db");
  }

  std::vector<std::string> argv() const { return {FERROWAIN_BIN, "backup", "--source", live_, "--out", out_}; }

  // A snapshot under the asked name must be one that passed every check.
  void expectVerified(const std::string& moment) {
    sql::SqliteDb snap = openSourceRO(out_);
    EXPECT_EQ(integrityFailure(snap), "") << moment;
    EXPECT_EQ(sqliteTableCounts(snap), liveCounts_) << moment;
  }

  // A full run to the asked name succeeds whatever partial files lie beside it.
  void expectCleanRun(const std::string& moment) {
    auto began = std::chrono::steady_clock::now();
    Outcome o = testing::runProcess(argv());
    lastLength_ = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(o.status, 0) << moment << ": " << o.err;
    EXPECT_EQ(o.out.rfind("backup ok: " + out_ + "（", 0), 0u) << o.out;
    expectVerified(moment);
  }

  testing::TempDir dir_;
  std::string live_, liveSha_, out_;
  std::vector<std::pair<std::string, int64_t>> liveCounts_;
  std::chrono::steady_clock::duration lastLength_{};
};

TEST_F(BackupKill, TheAskedNameHoldsAVerifiedSnapshotOrNothing) {
  // The length of one undisturbed run sets where the kills fall.
  expectCleanRun("undisturbed");
  auto length = lastLength_;
  ASSERT_EQ(::unlink(out_.c_str()), 0);

  int moments = faults::soakRounds() > 0 ? 60 * faults::soakRounds() : 24;
  // Where each kill fell, judged by what it left.
  std::map<std::string, int> fell;
  for (int k = 0; k < moments; ++k) {
    // Half the kills spread over the whole run, half over its last third,
    // where the checks, the sync and the move go by quickly; a few
    // milliseconds at least, so the child has its output files.
    int half = moments / 2;
    auto delay = std::chrono::milliseconds(5) +
                 (k < half ? length * k / half : length * 2 / 3 + length * (k - half) / (3 * (moments - half)));
    std::string moment = cat("kill at ", std::chrono::duration_cast<std::chrono::microseconds>(delay).count(), " us");
    SCOPED_TRACE(moment);
    std::set<std::string> before = testing::namesIn(dir_.file("snaps"));
    Outcome o;
    {
      Proc p(argv(), dir_.path(), cat("backup", k));
      std::this_thread::sleep_for(delay);
      p.kill9();
      o = p.wait(std::chrono::seconds(120));
    }
    bool journal = false, partial = false;
    for (const auto& name : testing::namesIn(dir_.file("snaps"))) {
      if (name == "snap.db" || before.count(name)) continue;
      EXPECT_TRUE(isPartialName(name)) << "a file that does not say it is partial: " << name;
      partial = true;
      journal = journal || name.ends_with("-journal");
    }
    if (o.status == 0) {
      ++fell["after the success line"];
      expectVerified(moment);
      ASSERT_EQ(::unlink(out_.c_str()), 0);
      continue;
    }
    ASSERT_EQ(o.status, 128 + SIGKILL) << o.err;
    if (faults::fileExists(out_)) {
      // Killed after the move, perhaps after the success line too: the
      // verdict had been reached.
      EXPECT_TRUE(o.out.empty() || o.out.rfind("backup ok: " + out_ + "（", 0) == 0) << o.out;
      ++fell["after the move"];
      expectVerified(moment);
      ASSERT_EQ(::unlink(out_.c_str()), 0);
    } else {
      EXPECT_EQ(o.out, "");
      ++fell[journal ? "during VACUUM INTO" : partial ? "during the checks" : "before the snapshot"];
    }
    expectCleanRun(moment);
    ASSERT_EQ(::unlink(out_.c_str()), 0);
  }
  EXPECT_EQ(fileSHA256(live_).sha256, liveSha_) << "the live database changed";
  EXPECT_FALSE(faults::fileExists(live_ + "-journal"));
  EXPECT_GT(fell["during VACUUM INTO"], 0);
  std::cout << "[faults] backups killed at " << moments << " moments:";
  for (const auto& [where, n] : fell) std::cout << " " << n << " " << where << ";";
  std::cout << " partial files left: " << testing::namesIn(dir_.file("snaps")).size() << std::endl;
}

}  // namespace
}  // namespace ferrowain
