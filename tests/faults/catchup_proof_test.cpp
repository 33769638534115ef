// catch-up's proof after the apply. It does not read the tables it found
// unchanged again, so nothing may write to them between the apply's check
// of them and the proof's finish; and the newer snapshot, hashed again
// beside the proof's reads, must still be the file the run started with.
// Writers of the test come in at exact moments, set by locks the run must
// wait for (the control row inside the apply, a changed table's lock before
// the proof), each held until the test lets go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "common/digest.h"
#include "common/error.h"
#include "faults/fault_kit.h"
#include "faults/migrate_target.h"
#include "sql/sqlite.h"
#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/snapshot_change.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using faults::Outcome;
using faults::Probe;
using faults::Proc;
using faults::TargetView;

// A statement of plugin_activation, which the snapshots' change leaves alone.
constexpr const char* kWriteUnchanged =
    "UPDATE plugin_activation SET epoch = epoch + 1 WHERE ctid = (SELECT min(ctid) FROM plugin_activation)";

class CatchUpProof : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    if (!faults::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    s1_ = dir_.file("s1.db");
    s2_ = dir_.file("s2.db");
    std::filesystem::copy_file(testing::cachedSample(1, 3), s1_);
    std::filesystem::copy_file(s1_, s2_);
    sql::SqliteDb::open(s2_, sql::SqliteDb::Mode::Create).exec(testing::kSnapshotChangeSql);
    db_ = std::make_unique<testing::ScratchDatabase>();
    Outcome m = testing::runFerrowain({"migrate", "--source", s1_, "--target", db_->dsn(), "--migration-id", "cu"});
    ASSERT_EQ(m.status, 0) << m.err;
    view_ = std::make_unique<TargetView>(db_->dsn());
    gate_ = std::make_unique<Probe>(db_->dsn());
    writer_ = std::make_unique<Probe>(db_->dsn());
  }

  void start() {
    run_ = std::make_unique<Proc>(std::vector<std::string>{FERROWAIN_BIN, "catch-up", "--from", s1_, "--source", s2_,
                                                           "--target",
                                                           cat(db_->dsn(), " application_name=", faults::kVictimApp),
                                                           "--migration-id", "cu", "--jobs", "3"},
                                  dir_.path(), "run");
  }
  bool alive() { return run_ && run_->running(); }
  bool until(const std::function<bool()>& cond) { return faults::pollUntil(cond, [&] { return alive(); }); }

  std::string catchUpState() {
    if (!view_->exists("migration_catchup")) return "none";
    return view_->probe().scalar("SELECT state FROM migration_catchup WHERE migration_id='cu'");
  }
  // Whether the session pid waits for a lock.
  bool waitsForLock(const std::string& pid) {
    return view_->probe().scalar("SELECT count(*) FROM pg_stat_activity WHERE pid=$1 AND wait_event_type='Lock'",
                                 {pid}) != "0";
  }
  // Whether the statement p sent has come back.
  static bool answered(Probe& p) { return PQconsumeInput(p.raw()) == 1 && PQisBusy(p.raw()) == 0; }
  static std::string pidOf(Probe& p) { return p.scalar("SELECT pg_backend_pid()"); }

  // Stops the run inside the apply, every table locked and every change
  // sent, at the statement that marks the catch-up applied.
  void holdInsideTheApply() {
    gate_->exec("BEGIN");
    gate_->exec("SELECT 1 FROM migration_control FOR UPDATE");
    start();
    ASSERT_TRUE(until([&] { return view_->victimWaiting("UPDATE migration_control%"); }))
        << "the apply never reached its record";
  }

  testing::TempDir dir_;
  std::string s1_, s2_;
  std::unique_ptr<testing::ScratchDatabase> db_;
  std::unique_ptr<TargetView> view_;
  std::unique_ptr<Probe> gate_, writer_;
  std::unique_ptr<Proc> run_;
};

// Between the apply's commit and the proof, a writer of a table the proof
// does not read again: it must wait for the finish, or the run must fail;
// a run that ends verified after the write got in would record a proof of
// a table that no longer holds what was proved.
TEST_F(CatchUpProof, AWriterOfAnUnchangedTableAfterTheApplyNeverGetsInBeforeTheFinish) {
  Probe second(db_->dsn());
  holdInsideTheApply();
  // Queued behind the apply's SHARE on a changed table: granted at the
  // apply's commit, it keeps the proof waiting at its own locks.
  second.send("BEGIN; LOCK TABLE events IN ROW EXCLUSIVE MODE");
  ASSERT_TRUE(until([&] {
    return view_->probe().scalar("SELECT count(*) FROM pg_locks WHERE relation='events'::regclass AND NOT granted "
                                 "AND mode='RowExclusiveLock'") != "0";
  }));
  gate_->exec("ROLLBACK");
  ASSERT_TRUE(until([&] { return catchUpState() == "applied" && view_->victimWaiting("LOCK TABLE%"); }))
      << "the proof did not wait for the test's lock";

  std::string writerPid = pidOf(*writer_);
  writer_->send(kWriteUnchanged);
  bool written = false, waiting = false;
  ASSERT_TRUE(until([&] { return (written = answered(*writer_)) || (waiting = waitsForLock(writerPid)); }));

  second.collect();
  second.exec("ROLLBACK");
  Outcome o = run_->wait(std::chrono::seconds(120));
  run_.reset();
  if (written) {
    EXPECT_NE(o.status, 0) << "a write after the apply got in, and the run still recorded its proof";
  } else {
    EXPECT_TRUE(waiting);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(catchUpState(), "verified");
  }
  writer_->collect();
}

// A writer already queued for an unchanged table when the apply ends: the
// hold must not queue behind it (the writer would get in first), so that
// table is read by the proof, which sees the write and fails.
TEST_F(CatchUpProof, AWriterQueuedDuringTheApplyIsSeenByTheProof) {
  holdInsideTheApply();
  std::string writerPid = pidOf(*writer_);
  writer_->send(kWriteUnchanged);
  ASSERT_TRUE(until([&] { return waitsForLock(writerPid); })) << "the writer did not queue behind the apply";
  gate_->exec("ROLLBACK");
  Outcome o = run_->wait(std::chrono::seconds(120));
  run_.reset();
  writer_->collect();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("ferrowain: 表 plugin_activation 校验不符：", 0), 0u) << o.err;
  EXPECT_EQ(catchUpState(), "applied");
}

// A table the change leaves alone is proved by what the apply read in it,
// which equals its record; both were changed together here, so the record
// no longer is the older snapshot's, and the proof must still compare it
// with the newer one.
TEST_F(CatchUpProof, AnUnchangedTableIsComparedWithTheNewerSnapshot) {
  db_->exec("DELETE FROM plugin_activation");
  db_->exec("DELETE FROM migration_table_state WHERE table_name='plugin_activation'");
  Outcome o = testing::runFerrowain({"catch-up", "--from", s1_, "--source", s2_, "--target", db_->dsn(),
                                     "--migration-id", "cu", "--jobs", "2"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("ferrowain: 表 plugin_activation 校验不符：count 0/", 0), 0u) << o.err;
}

// The snapshot file changed after the run's last read of it (here by a
// plain write, during the apply): the finish is not recorded, the change
// stays applied for the next run to prove.
TEST_F(CatchUpProof, ASnapshotChangedUnderTheRunIsNotRecordedAsFinished) {
  std::string before = testing::runProcess({"/usr/bin/sha256sum", s2_}).out.substr(0, 64);
  holdInsideTheApply();
  {
    int fd = ::open(s2_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  std::string after = testing::runProcess({"/usr/bin/sha256sum", s2_}).out.substr(0, 64);
  gate_->exec("ROLLBACK");
  Outcome o = run_->wait(std::chrono::seconds(120));
  run_.reset();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, cat("ferrowain: 快照在运行期间被改动，完成未记录：sha256 由 ", digestPrefix(before), " 变为 ",
                       digestPrefix(after), "\n"));
  EXPECT_EQ(catchUpState(), "applied");
  EXPECT_EQ(view_->probe().scalar("SELECT verified_at IS NULL FROM migration_control"), "t");
}

}  // namespace
}  // namespace ferrowain
