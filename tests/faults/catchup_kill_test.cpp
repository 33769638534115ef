// catch-up killed with SIGKILL at each of its steps and at random moments,
// each time started again with the same arguments: after every kill the
// target holds, table by table, either the older snapshot with the
// migration's verified record or the whole newer one with the record of an
// applied catch-up, never a mix; the last run finishes, verifies and leaves
// a target equal to the newer snapshot row for row.
//
// The steps are made exact by the target itself: the test holds a lock the
// run must wait for, so the run stands still at a known statement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <random>

#include "common/error.h"
#include "faults/fault_kit.h"
#include "faults/migrate_target.h"
#include "faults/table_compare.h"
#include "sql/sqlite.h"
#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/snapshot_change.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using faults::Outcome;
using faults::Proc;
using faults::TargetView;

int scaleOfRun() {
  const char* v = std::getenv("FERROWAIN_FAULTS_SCALE");
  return v ? std::max(1, std::atoi(v) / 3) : 10;
}

class KillCatchUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    if (!faults::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    s1_ = dir_.file("s1.db");
    s2_ = dir_.file("s2.db");
    faults::buildSample(s1_, scaleOfRun(), 5);
    std::filesystem::copy_file(s1_, s2_);
    sql::SqliteDb::open(s2_, sql::SqliteDb::Mode::Create).exec(testing::kSnapshotChangeSql);
    db_ = std::make_unique<testing::ScratchDatabase>();
    Outcome m = testing::runFerrowain({"migrate", "--source", s1_, "--target", db_->dsn(), "--migration-id", "cu"});
    ASSERT_EQ(m.status, 0) << m.err;
    view_ = std::make_unique<TargetView>(db_->dsn());
    holder_ = std::make_unique<faults::Probe>(db_->dsn());
    holder2_ = std::make_unique<faults::Probe>(db_->dsn());
    s1ID_ = hashOf(s1_);
    s2ID_ = hashOf(s2_);
  }

  static std::string hashOf(const std::string& path) {
    Outcome o = testing::runProcess({"/usr/bin/sha256sum", path});
    return o.out.substr(0, 64);
  }

  std::vector<std::string> argv() {
    return {FERROWAIN_BIN, "catch-up", "--from", s1_, "--source", s2_,
            "--target", cat(db_->dsn(), " application_name=", faults::kVictimApp), "--migration-id", "cu",
            "--jobs", "3", "--out", dir_.file("report.json")};
  }
  bool alive() { return run_ && run_->running(); }
  void start() { run_ = std::make_unique<Proc>(argv(), dir_.path(), cat("run", ++runs_)); }

  // Kills the run once cond holds (or wherever it is, once it went past).
  void killWhen(const std::string& moment, const std::function<bool()>& cond) {
    start();
    bool hit = false;
    faults::pollUntil([&] { return hit = cond(); }, [&] { return alive(); }, std::chrono::seconds(120));
    if (!hit && alive()) std::cout << "[faults]   at " << moment << " the run was doing:\n" << view_->victimActivity();
    run_->kill9();
    Outcome o = run_->wait();
    run_.reset();
    EXPECT_TRUE(hit) << moment << " was not reached: " << o.err;
    EXPECT_EQ(o.status, 128 + SIGKILL) << moment << ": " << o.err;
  }

  std::string catchUpState() {
    if (!view_->exists("migration_catchup")) return "none";
    return view_->probe().scalar("SELECT state FROM migration_catchup WHERE migration_id='cu'");
  }

  // After any ending: the older snapshot with its verified record, or the
  // newer one whole with the record of a catch-up applied (or verified).
  void settle(const std::string& moment) {
    SCOPED_TRACE("after the kill " + moment);
    ASSERT_TRUE(view_->awaitNoVictims()) << "the killed run's connections stay";
    faults::Probe& p = view_->probe();
    std::string state = catchUpState();
    bool applied = state == "applied" || state == "verified";
    const std::string& snap = applied ? s2_ : s1_;
    faults::TableComparer cmp(db_->dsn(), snap);
    EXPECT_EQ(cmp.differences(), std::vector<std::string>{}) << "the target is neither snapshot (" << state << ")";
    EXPECT_EQ(p.scalar("SELECT source_snapshot_id FROM migration_control"), applied ? s2ID_ : s1ID_);
    EXPECT_EQ(p.scalar("SELECT verified_at IS NOT NULL FROM migration_control"), state == "applied" ? "f" : "t");
    // Every table's state row is the one of the snapshot the target holds.
    std::map<std::string, int64_t> counts = faults::sourceCountsOf(snap);
    for (const auto& [table, n] : counts)
      EXPECT_EQ(p.scalar("SELECT source_count FROM migration_table_state WHERE table_name=$1", {table}),
                std::to_string(n))
          << table;
  }

  // The last run: succeeds, and the target is the newer snapshot, proven.
  void proveComplete() {
    Outcome o = testing::runFerrowain({"catch-up", "--from", s1_, "--source", s2_, "--target", db_->dsn(),
                                       "--migration-id", "cu", "--jobs", "3"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("\"verified_at\""), std::string::npos);
    EXPECT_EQ(catchUpState(), "verified");
    settle("none (the last run)");
    for (const char* t : {"command_audit", "audit_events"})
      EXPECT_EQ(view_->probe().scalar(cat("SELECT nextval(pg_get_serial_sequence('", t, "', 'id'))")),
                view_->probe().scalar(cat("SELECT COALESCE(MAX(id), 1) + 1 FROM ", t)))
          << t;
  }

  testing::TempDir dir_;
  std::string s1_, s2_, s1ID_, s2ID_;
  std::unique_ptr<testing::ScratchDatabase> db_;
  std::unique_ptr<TargetView> view_;
  std::unique_ptr<faults::Probe> holder_, holder2_;
  std::unique_ptr<Proc> run_;
  int runs_ = 0;
};

TEST_F(KillCatchUp, AtEveryStep) {
  TargetView& v = *view_;
  faults::Probe& h = *holder_;
  faults::Probe& h2 = *holder2_;

  h.exec("SELECT pg_advisory_lock(hashtext('ferrowain:migrate'))");
  killWhen("waiting for the migrate lock", [&] { return v.victimWaiting("%pg_advisory_lock%"); });
  h.exec("SELECT pg_advisory_unlock(hashtext('ferrowain:migrate'))");
  settle("migrate lock");

  // The apply's transaction locks every table before it reads them again.
  h2.exec("BEGIN");
  h2.exec("LOCK TABLE events IN ROW EXCLUSIVE MODE");
  killWhen("waiting for the tables before the re-read", [&] { return v.victimWaiting("LOCK TABLE%"); });
  h2.exec("ROLLBACK");
  settle("tables' locks");

  // Every row is sent; a changed table's state row is what it waits for.
  h.exec("BEGIN");
  h.exec("SELECT 1 FROM migration_table_state WHERE table_name='events' FOR UPDATE");
  killWhen("inside the apply, at a changed table's state",
           [&] { return v.victimWaiting("%migration_table_state%"); });
  h.exec("ROLLBACK");
  settle("table state");

  h.exec("BEGIN");
  h.exec("SELECT 1 FROM migration_control FOR UPDATE");
  killWhen("inside the apply, at the control row", [&] { return v.victimWaiting("UPDATE migration_control%"); });
  h.exec("ROLLBACK");
  settle("control row");
  EXPECT_EQ(catchUpState(), "none") << "the history row commits with the change or not at all";

  // After the apply's commit: the proof waits for a changed table the test
  // locks once the apply holds every table (so the test's lock queues
  // behind it). A changed one: the proof does not lock the tables the apply
  // found unchanged, which stay held from the apply on.
  start();
  bool queued = faults::pollUntil(
      [&] {
        return v.probe().scalar("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid=l.pid "
                                "WHERE a.application_name=$1 AND l.relation='events'::regclass "
                                "AND l.mode='ShareLock' AND l.granted",
                                {faults::kVictimApp}) != "0";
      },
      [&] { return alive(); });
  ASSERT_TRUE(queued) << "the apply never held its locks";
  h2.send("BEGIN; LOCK TABLE events IN ROW EXCLUSIVE MODE");
  faults::pollUntil([&] { return catchUpState() == "applied" && v.victimWaiting("LOCK TABLE%"); },
                    [&] { return alive(); });
  EXPECT_EQ(catchUpState(), "applied");
  run_->kill9();
  EXPECT_EQ(run_->wait().status, 128 + SIGKILL);
  run_.reset();
  h2.collect();
  h2.exec("ROLLBACK");
  settle("the proof's locks");

  // Applied before: the next run only proves, and its finish waits here.
  h.exec("BEGIN");
  h.exec("SELECT 1 FROM migration_control FOR UPDATE");
  killWhen("at the proof's finish", [&] { return v.victimWaiting("UPDATE migration_control%"); });
  h.exec("ROLLBACK");
  settle("the finish");

  proveComplete();
}

TEST_F(KillCatchUp, AtRandomMoments) {
  std::mt19937 rng(static_cast<unsigned>(faults::soakRounds() * 7919 + 3));
  std::uniform_int_distribution<int> delay(0, 2000);
  for (int round = 0; round < 5 * std::max(1, faults::soakRounds()); ++round) {
    int ms = delay(rng);
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    run_->kill9();
    Outcome o = run_->wait();
    run_.reset();
    EXPECT_TRUE(o.status == 128 + SIGKILL || o.status == 0) << o.err;
    std::cout << "[faults]   catch-up killed after " << ms << " ms (status " << o.status << ", " << catchUpState()
              << ")" << std::endl;
    settle(cat("after ", ms, " ms"));
  }
  proveComplete();
}

}  // namespace
}  // namespace ferrowain
