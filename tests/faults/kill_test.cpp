// migrate killed with SIGKILL at many moments of one migration, each time
// started again with the same arguments: after every kill the target is
// consistent, and the last run finishes, verifies, and leaves a target whose
// every table equals the source row for row.
//
// The moments are reached in two ways. Most are made exact by the target
// itself: the test holds a lock or an uncommitted row that the run must wait
// for, so the run stands still at a known statement when it is killed. The
// others are caught by watching the run's connections from the side.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "common/error.h"
#include "faults/fault_kit.h"
#include "faults/migrate_target.h"
#include "faults/table_compare.h"
#include "sql/sqlite.h"
#include "support/pg_fixture.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using faults::HeldRow;
using faults::Outcome;
using faults::Proc;
using faults::TargetView;

int scaleOfRun() {
  const char* v = std::getenv("FERROWAIN_FAULTS_SCALE");
  return v ? std::atoi(v) : 30;
}

class KillRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    if (!faults::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    snap_ = dir_.file("snap.db");
    faults::buildSample(snap_, scaleOfRun(), 11);
    source_ = faults::sourceCountsOf(snap_);
    fifo_ = dir_.file("report.fifo");
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0644), 0);
    fresh();
  }

  // A new, empty target.
  void fresh() {
    view_.reset();
    holder_.reset();
    holder2_.reset();
    db_ = std::make_unique<testing::ScratchDatabase>();
    view_ = std::make_unique<TargetView>(db_->dsn());
    holder_ = std::make_unique<faults::Probe>(db_->dsn());
    holder2_ = std::make_unique<faults::Probe>(db_->dsn());
    ++migration_;
  }

  std::vector<std::string> argv() {
    std::vector<std::string> a = {FERROWAIN_BIN,     "migrate",
                                  "--source",        snap_,
                                  "--target",        cat(db_->dsn(), " application_name=", faults::kVictimApp),
                                  "--migration-id",  cat("kill-", migration_),
                                  "--out",           fifo_};
    if (jobs_ > 1) a.insert(a.end(), {"--jobs", std::to_string(jobs_)});
    return a;
  }
  void start() { run_ = std::make_unique<Proc>(argv(), dir_.path(), cat("run", ++runs_)); }
  bool alive() { return run_ && run_->running(); }

  // Kills the run once cond holds. atKill runs first, while the run stands
  // still or is at least still there; giveUp ends the watch without a kill
  // (the run went past the moment). Returns whether the kill was made.
  bool killWhen(const std::string& moment, const std::function<bool()>& cond,
                const std::function<bool()>& giveUp = [] { return false; },
                const std::function<void()>& atKill = [] {}) {
    if (!alive()) start();
    auto began = std::chrono::steady_clock::now();
    bool hit = false;
    faults::pollUntil([&] { return (hit = cond()) || giveUp(); }, [&] { return alive(); },
                      std::chrono::seconds(120));
    if (hit) atKill();
    if (!hit && alive())
      std::cout << "[faults]   at " << moment << ", after "
                << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
                << " ms, the run was doing:\n"
                << view_->victimActivity();
    // A run that went past the moment is killed all the same, wherever it is
    // (it may stand at the report's pipe, which nobody reads).
    run_->kill9();
    Outcome o = run_->wait();
    run_.reset();
    if (hit && o.status == 128 + SIGKILL) {
      kills_.push_back(moment);
      std::cout << "[faults]   killed: " << moment << std::endl;
      return true;
    }
    // Any ending other than a kill is a failure of the run, or the run went
    // past the moment and finished.
    EXPECT_TRUE(o.status == 128 + SIGKILL || o.status == 0) << moment << ": " << o.err;
    missed_.push_back(moment);
    std::cout << "[faults]   missed: " << moment << (o.status == 128 + SIGKILL ? " (killed later)" : "") << std::endl;
    return false;
  }

  // After a kill: the killed run's server processes are gone and the target is consistent.
  void settle(const std::string& moment) {
    ASSERT_TRUE(view_->awaitNoVictims()) << "the killed run's connections stay";
    view_->checkConsistent(moment, source_);
  }

  // The last run: reads the report from the pipe while the run writes it.
  Outcome finalRun(std::string& report) {
    int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    start();
    char buf[65536];
    for (bool more = true; more;) {
      more = alive();
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
      if (more) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
    Outcome o = run_->wait();
    run_.reset();
    return o;
  }

  // The whole proof after the last run: it succeeded and reported every
  // table, the control tables say finished and done, every table equals the
  // source row by row, and both serial sequences continue after the copied ids.
  void proveComplete() {
    std::string report;
    Outcome o = finalRun(report);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    int entries = 0;
    for (std::size_t at = 0; (at = report.find("\"state\": \"done", at)) != std::string::npos; ++at) ++entries;
    EXPECT_EQ(entries, static_cast<int>(source_.size())) << report.substr(0, 400);
    EXPECT_TRUE(view_->finished());
    EXPECT_EQ(view_->stateRows(), static_cast<int64_t>(source_.size()));
    std::map<std::string, int64_t> compared;
    faults::TableComparer cmp(db_->dsn(), snap_);
    EXPECT_EQ(cmp.differences(&compared), std::vector<std::string>{});
    EXPECT_EQ(compared, source_);
    for (const char* t : {"command_audit", "audit_events"}) {
      EXPECT_EQ(view_->probe().scalar(cat("SELECT nextval(pg_get_serial_sequence('", t, "', 'id'))")),
                view_->probe().scalar(cat("SELECT COALESCE(MAX(id), 1) + 1 FROM ", t)))
          << t;
    }
  }

  void everyStep();
  void atRandomMoments(const char* what, int longestMs);

  void summary(const char* what) {
    std::cout << "[faults] " << what << ": " << kills_.size() << " kills survived, " << missed_.size()
              << " moments passed without a kill\n";
  }

  testing::TempDir dir_;
  std::string snap_, fifo_;
  std::map<std::string, int64_t> source_;
  std::unique_ptr<testing::ScratchDatabase> db_;
  std::unique_ptr<TargetView> view_;
  std::unique_ptr<faults::Probe> holder_, holder2_;
  std::unique_ptr<Proc> run_;
  int runs_ = 0, migration_ = 0;
  int jobs_ = 1;
  bool locked_ = false;  // holder2_ holds a table lock
  std::vector<std::string> kills_, missed_;
};

const char* kVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
    "applied_at TEXT NOT NULL)";

// One migration from an empty target to its finish, killed at each step.
void KillRun::everyStep() {
  TargetView& v = *view_;
  faults::Probe& h = *holder_;
  faults::Probe& h2 = *holder2_;

  // The schema step, waiting for the schema runner's advisory lock.
  h.exec("SELECT pg_advisory_lock(hashtext('velmoria:schema-migrate'))");
  killWhen("schema step: waiting for its lock", [&] { return v.victimWaiting("%velmoria:schema-migrate%"); });
  h.exec("SELECT pg_advisory_unlock(hashtext('velmoria:schema-migrate'))");
  settle("schema lock");
  EXPECT_FALSE(v.exists("projects"));

  // Inside the schema transaction: the first version's tables are made and
  // its version row waits for one that the test holds uncommitted.
  h.exec(kVersionTable);
  h.exec("BEGIN");
  h.exec("INSERT INTO schema_migrations VALUES (1, 'held', 'now')");
  killWhen("schema step: inside its transaction, version 1 applied", [&] {
    return v.victimWaiting("INSERT INTO schema_migrations%");
  });
  v.terminateVictims();
  h.exec("ROLLBACK");
  settle("schema transaction");
  EXPECT_EQ(v.probe().scalar("SELECT count(*) FROM schema_migrations"), "0");
  EXPECT_FALSE(v.exists("projects"));

  // Schema done, waiting for the migration's own lock.
  h.exec("SELECT pg_advisory_lock(hashtext('ferrowain:migrate'))");
  killWhen("after the schema: waiting for the migrate lock", [&] { return v.victimWaiting("%ferrowain:migrate%"); });
  h.exec("SELECT pg_advisory_unlock(hashtext('ferrowain:migrate'))");
  settle("migrate lock");
  EXPECT_EQ(v.probe().scalar("SELECT count(*) FROM schema_migrations"), "25");
  EXPECT_EQ(v.controlRows(), 0);

  // The identity guard counting business rows of a fresh target.
  h.exec("BEGIN");
  h.exec("LOCK TABLE projects IN ACCESS EXCLUSIVE MODE");
  killWhen("identity guard: counting business rows", [&] { return v.victimWaiting("SELECT COUNT(*) FROM \"projects\"%"); });
  h.exec("ROLLBACK");
  settle("guard");
  EXPECT_EQ(v.controlRows(), 0);

  // events, audit_events and plugin_activation are held from here to their
  // own steps: with several jobs they would otherwise be copied beside the
  // tables that the steps before them hold. (With one job the run does not
  // reach them before.)
  HeldRow heldEvents(db_->dsn(), snap_, "events");
  HeldRow heldAudit(db_->dsn(), snap_, "audit_events");
  HeldRow heldLast(db_->dsn(), snap_, "plugin_activation");
  bool eventsHeld = heldEvents.hold();
  bool auditHeld = heldAudit.hold();
  bool lastHeld = heldLast.hold();
  EXPECT_TRUE(eventsHeld && auditHeld && lastHeld);

  // The control row written; the first table's transaction open, no row sent.
  h.exec("BEGIN");
  h.exec("LOCK TABLE projects IN SHARE MODE");
  killWhen("first table: transaction open before its first row",
           [&] { return v.victimWaiting("LOCK TABLE \"projects\"%"); }, [] { return false; },
           [&] { EXPECT_EQ(v.controlRows(), 1); });
  h.exec("ROLLBACK");
  settle("first copy");
  EXPECT_EQ(v.count("projects"), 0);

  // Inside the load of messages, every row sent: its indexes and its key
  // to conversations are being built. The load holds both tables locked
  // against everyone, so this moment is caught by watching.
  bool insideLoad = killWhen("messages: inside its load, all rows sent", [&] {
    return v.victimActive("CREATE %INDEX % ON %messages %") || v.victimActive("ALTER TABLE \"messages\" ADD %");
  });
  // With several jobs, others stand at the tables held above; a backend
  // waiting for a lock does not notice its client is gone.
  v.terminateVictims();
  settle("inside a copy");
  if (insideLoad) {
    EXPECT_FALSE(v.hasState("messages"));
    EXPECT_EQ(v.count("messages"), 0);
  }

  // The count scan right after the copy of messages committed: with the run
  // standing at the last row, the test's request for an exclusive lock on
  // messages queues behind the copy's transaction; released, the run commits,
  // the test gets the lock, and the run's recount waits for it.
  {
    HeldRow held(db_->dsn(), snap_, "messages");
    start();
    bool holding = held.hold();
    killWhen("messages: committed, recounting the target",
             [&] {
               if (!holding) return false;
               if (v.victimWaiting("LOCK TABLE \"messages\"%") && !locked_) {
                 h2.exec("BEGIN");
                 h2.send("LOCK TABLE messages IN ACCESS EXCLUSIVE MODE");
                 locked_ = true;
                 // The lock request must be queued before the held row goes.
                 faults::pollUntil([&] { return v.probe().scalar("SELECT count(*) FROM pg_locks WHERE NOT granted "
                                                                 "AND mode='AccessExclusiveLock'") != "0"; },
                                   [] { return true; });
                 held.release();
               }
               // (Whatever form the recount takes, it reads messages.)
               return locked_ && v.victimWaiting("%FROM \"messages\"%");
             },
             [&] { return !holding; });
    v.terminateVictims();
    if (locked_) {
      h2.collect();
      h2.exec("ROLLBACK");
    }
    locked_ = false;
  }
  settle("recount");
  EXPECT_FALSE(v.hasState("messages"));
  EXPECT_EQ(v.count("messages"), source_.at("messages"));

  // events committed, recounted, its state row not yet written (the test
  // locks the state table meanwhile) and never sent: the run's connections
  // are cut before the lock goes. With several jobs the waiting state row
  // may be another table's, so the moment also waits for events' rows.
  {
    HeldRow& held = heldEvents;
    start();
    bool holding = eventsHeld;
    killWhen("events: committed, state row not written",
             [&] {
               if (!holding) return false;
               if (v.victimWaiting("LOCK TABLE \"events\"%") && !locked_) {
                 h2.exec("BEGIN");
                 h2.exec("LOCK TABLE migration_table_state IN EXCLUSIVE MODE");
                 locked_ = true;
                 held.release();
               }
               return locked_ && v.victimWaiting("INSERT INTO migration_table_state%") &&
                      v.count("events") == source_.at("events");
             },
             [&] { return !holding; },
             [&] {
               EXPECT_EQ(v.count("events"), source_.at("events"));
               EXPECT_FALSE(v.hasState("events"));
             });
    // Gone before the lock goes, so the waiting insert never runs.
    v.terminateVictims();
    if (locked_) h2.exec("ROLLBACK");
    locked_ = false;
    held.release();  // if the moment was missed (a second rollback only warns)
  }
  settle("between commit and state row");
  EXPECT_FALSE(v.hasState("events"));

  // A resumed run confirming its done tables by their source scans.
  killWhen("resume: fingerprinting tables from the source",
           [&] { return v.victimIdleAfter("SELECT state, source_count%") && v.stateRows() >= 3; },
           [&] { return v.hasState("events"); });
  // With several jobs, others may stand at the tables held above, where a
  // server process waits for its lock and does not notice the kill.
  v.terminateVictims();
  settle("fingerprint");

  // audit_events committed and its sequence advanced; the state row's insert
  // sent but waiting when the run dies (the server may still carry it out).
  // As for events, with several jobs the sequence tells it is audit_events'.
  auto sequenceAdvanced = [&] {
    return v.probe().scalar("SELECT last_value FROM audit_events_id_seq") ==
           v.probe().scalar("SELECT MAX(id) FROM audit_events");
  };
  {
    HeldRow& held = heldAudit;
    start();
    bool holding = auditHeld;
    killWhen("audit_events: sequence advanced, state row in flight",
             [&] {
               if (!holding) return false;
               if (v.victimWaiting("LOCK TABLE \"audit_events\"%") && !locked_) {
                 h2.exec("BEGIN");
                 h2.exec("LOCK TABLE migration_table_state IN EXCLUSIVE MODE");
                 locked_ = true;
                 held.release();
               }
               return locked_ && v.victimWaiting("INSERT INTO migration_table_state%") && sequenceAdvanced();
             },
             [&] { return !holding; },
             [&] { EXPECT_TRUE(sequenceAdvanced()); });
    if (locked_) h2.exec("ROLLBACK");
    locked_ = false;
    held.release();
    // The insert in flight gets its chance to run; then the other jobs'
    // server processes, which may wait on rows this test still holds and so
    // never notice that their client is gone, are ended.
    faults::pollUntil([&] { return !v.victimWaiting("INSERT INTO migration_table_state%"); }, [] { return true; },
                      std::chrono::seconds(10));
    v.terminateVictims();
  }
  settle("state row in flight");

  // The owner check, after the last table.
  {
    HeldRow& held = heldLast;
    start();
    bool holding = lastHeld;
    killWhen("owner check",
             [&] {
               if (!holding) return false;
               if (v.victimWaiting("LOCK TABLE \"plugin_activation\"%") && !locked_) {
                 h2.exec("BEGIN");
                 h2.exec("LOCK TABLE users IN ACCESS EXCLUSIVE MODE");
                 locked_ = true;
                 held.release();
               }
               return locked_ && v.victimWaiting("%FROM users%");
             },
             [&] { return !holding; },
             [&] {
               EXPECT_EQ(v.stateRows(), static_cast<int64_t>(source_.size()));
               EXPECT_FALSE(v.finished());
             });
    if (locked_) h2.exec("ROLLBACK");
    locked_ = false;
    held.release();
  }
  settle("owner check");

  // The final verification of events.
  killWhen("verification: reading events",
           [&] { return v.victimActive("SELECT % FROM \"events\" ORDER BY%") && v.stateRows() == 39; },
           [&] { return v.finished(); });
  settle("verification");

  // The final verification waiting at its last table.
  h.exec("BEGIN");
  h.exec("LOCK TABLE plugin_activation IN ACCESS EXCLUSIVE MODE");
  killWhen("verification: waiting to lock its tables",
           [&] { return v.victimWaiting("LOCK TABLE %\"plugin_activation\"% IN SHARE MODE"); });
  h.exec("ROLLBACK");
  settle("last verification");
  EXPECT_FALSE(v.finished());

  // Recorded as finished, the report not yet written (nobody reads the pipe).
  killWhen("finished, report not yet written", [&] { return v.finished(); }, [] { return false; },
           [&] { EXPECT_NE(v.probe().scalar("SELECT report FROM migration_control"), "<null>"); });
  settle("finished");

}

// The same steps with one job (the copy order, one table at a time) and with
// four and eight, where the tables beside the one a step holds go on and
// commit.
class KillEveryStep : public KillRun, public ::testing::WithParamInterface<int> {};

TEST_P(KillEveryStep, OfOneMigration) {
  jobs_ = GetParam();
  int rounds = std::max(1, faults::soakRounds());
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) fresh();
    std::size_t before = kills_.size();
    everyStep();
    EXPECT_GE(kills_.size() - before, 10u);
    proveComplete();
  }
  summary(rounds > 1 ? "migrations killed at every step" : "one migration killed at every step");
}

INSTANTIATE_TEST_SUITE_P(Jobs, KillEveryStep, ::testing::Values(1, 4, 8),
                         [](const ::testing::TestParamInfo<int>& p) { return cat("Jobs", p.param); });

// Kills at moments picked by the clock alone, anywhere in the run: more of
// them, on fresh targets, in the longer mode.
void KillRun::atRandomMoments(const char* what, int longestMs) {
  int rounds = std::max(1, faults::soakRounds());
  int perRound = faults::soakRounds() > 0 ? 25 : 5;
  std::mt19937 rng(20261220);
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) fresh();
    for (int k = 0; k < perRound; ++k) {
      // A resumed run redoes the source scans of its done tables and the
      // copy it was killed in before it gets further, so the lives grow
      // kill by kill in the longer mode: early kills land in the first
      // tables, later ones further on and some after the finish (a run
      // that verifies again).
      int longest = faults::soakRounds() > 0 ? longestMs / 6 + longestMs / 12 * k : longestMs;
      int ms = std::uniform_int_distribution<int>(0, longest)(rng);
      start();
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      faults::pollUntil([&] { return std::chrono::steady_clock::now() >= until; }, [&] { return alive(); });
      std::string moment = cat("after ", ms, " ms");
      killWhen(moment, [&] { return true; }, [] { return false; }, [&] {
        moment += view_->finished() ? " (finished before, verifying again)" : cat(" (", view_->stateRows(), " tables done)");
      });
      settle(cat("round ", round, " kill ", k));
      if (faults::soakRounds() == 0 && view_->finished()) break;
    }
    proveComplete();
  }
  summary(what);
}

TEST_F(KillRun, AtRandomMoments) { atRandomMoments("kills at random moments", 4000); }

// The same with four tables copied at once: a kill can find several tables'
// transactions open, and whichever of them had committed stays done.
TEST_F(KillRun, AtRandomMomentsWithFourJobs) {
  jobs_ = 4;
  // Such a run is over sooner: the kills come sooner too.
  atRandomMoments("kills at random moments, --jobs 4", 1500);
}

}  // namespace
}  // namespace ferrowain
