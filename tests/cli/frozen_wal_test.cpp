// A cleanly closed WAL-mode snapshot in a directory the user cannot write:
// read-only, SQLite would have to create its shared-memory file there. The
// commands read such a file as it stands, and a file with a log holding
// frames beside it is still refused as a live file. Run as an unprivileged
// user, since root writes any directory whatever its mode.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "sql/sqlite.h"
#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::ProcessResult;

class FrozenWal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      asUser_ = {};  // already unprivileged: the directory's mode is enough
    } else if (::access("/usr/sbin/runuser", X_OK) == 0) {
      asUser_ = {"/usr/sbin/runuser", "-u", "nobody", "--"};
    } else {
      GTEST_SKIP() << "root without runuser";
    }
    ::chmod(dir_.path().c_str(), 0755);
    ro_ = dir_.file("ro");
    std::filesystem::create_directory(ro_);
    snap_ = ro_ + "/snap.db";
  }
  // Closes the directory to everyone but root once the snapshot is there.
  void freeze() {
    for (const auto& e : std::filesystem::directory_iterator(ro_)) ::chmod(e.path().c_str(), 0644);
    ::chmod(ro_.c_str(), 0555);
  }
  ProcessResult run(std::vector<std::string> args) {
    std::vector<std::string> argv = asUser_;
    argv.push_back(FERROWAIN_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runProcess(argv, dir_.path());
  }
  void TearDown() override { ::chmod(ro_.c_str(), 0755); }

  testing::TempDir dir_;
  std::vector<std::string> asUser_;
  std::string ro_, snap_;
};

TEST_F(FrozenWal, ACleanlyClosedSnapshotIsReadAndALiveOneRefused) {
  if (!testing::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
  std::filesystem::copy_file(testing::cachedSample(1, 7), snap_);
  sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::Create).exec("PRAGMA journal_mode=WAL");
  ASSERT_FALSE(std::filesystem::exists(snap_ + "-wal"));
  freeze();

  ProcessResult inv = run({"inventory", "--source", snap_});
  EXPECT_EQ(inv.status, 0) << inv.err;
  EXPECT_NE(inv.out.find("\"journal_mode\": \"wal\""), std::string::npos) << inv.out;

  if (!testing::sandboxDsn().empty()) {
    testing::ScratchDatabase db;
    ProcessResult m = testing::runFerrowain({"migrate", "--source", testing::cachedSample(1, 7), "--target", db.dsn(),
                                             "--migration-id", "m1", "--out", dir_.file("m.json")});
    ASSERT_EQ(m.status, 0) << m.err;
    ProcessResult v = run({"verify", "--source", snap_, "--target", db.dsn()});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.err, "");
    ProcessResult p = run({"plan", "--source", snap_, "--target", db.dsn(), "--migration-id", "m1"});
    EXPECT_NE(p.status, 2) << p.err;
    EXPECT_EQ(p.err.find("readonly"), std::string::npos) << p.err;
  }
  // Nothing was created beside the snapshot.
  EXPECT_FALSE(std::filesystem::exists(snap_ + "-shm"));
  EXPECT_FALSE(std::filesystem::exists(snap_ + "-wal"));
}

TEST_F(FrozenWal, ALogWithFramesBesideItIsStillALiveFile) {
  {
    sql::SqliteDb w = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::Create);
    w.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (x); INSERT INTO t VALUES (1)");
    // Keep the frames: a copy of the log as a crashed writer leaves it.
    std::filesystem::copy_file(snap_ + "-wal", dir_.file("kept-wal"));
  }
  std::filesystem::copy_file(dir_.file("kept-wal"), snap_ + "-wal", std::filesystem::copy_options::overwrite_existing);
  freeze();
  ProcessResult r = run({"verify", "--source", snap_, "--target", "host=127.0.0.1 port=1"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("ferrowain: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace ferrowain
