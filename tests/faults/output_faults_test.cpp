// Output that cannot be written. migrate's report: a place that cannot take
// it is refused before the run writes anything; one that fails at the end
// leaves the migration recorded as finished (the target's work is done, the
// report is in its control row) and the line says so.
// backup's snapshot on a full or read-only file system: no snapshot is left
// that looks valid, and the live database is untouched.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/digest.h"
#include "common/error.h"
#include "faults/fault_kit.h"
#include "source/source.h"
#include "sql/sqlite.h"
#include "support/pg_fixture.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using faults::Outcome;

Outcome runBinary(std::vector<std::string> argv) {
  auto r = testing::runProcess(argv);
  return {r.status, r.out, r.err};
}

// A file that opens as a database and passes SQLite's integrity check.
bool looksValid(const std::string& path) {
  if (!faults::fileExists(path)) return false;
  try {
    sql::SqliteDb db = openSourceRO(path);
    return integrityFailure(db).empty() && sqliteHasTable(db, "schema_migrations");
  } catch (const std::exception&) {
    return false;
  }
}

class ReportFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    if (!faults::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    // World-readable, so that the unprivileged user can run against it too.
    ::chmod(dir_.path().c_str(), 0755);
    snap_ = dir_.file("snap.db");
    faults::buildSample(snap_, 1, 3);
    ::chmod(snap_.c_str(), 0644);
    std::filesystem::create_directory(dir_.file("migrate-artifacts"));
    ::chmod(dir_.file("migrate-artifacts").c_str(), 0777);
    db_ = std::make_unique<testing::ScratchDatabase>();
  }
  std::vector<std::string> migrateArgv(const std::string& out) {
    return {FERROWAIN_BIN, "migrate", "--source", snap_, "--target", db_->dsn(), "--migration-id", "r1", "--out", out};
  }
  std::string finishedAt() { return db_->scalar("SELECT COALESCE(finished_at, '') FROM migration_control"); }

  testing::TempDir dir_;
  std::string snap_;
  std::unique_ptr<testing::ScratchDatabase> db_;
};

// A place where no report can be written is found before anything is
// written: the target stays empty and no run is recorded.
TEST_F(ReportFaults, UnwritableReportPlaceIsRefusedBeforeTheRun) {
  faults::Tmpfs full(dir_.file("full"), "size=64k");
  faults::Tmpfs ro(dir_.file("ro"), "size=64k", true);
  if (full.mounted()) full.fill();
  testing::writeFile(dir_.file("plain"), "a file, not a directory");
  std::filesystem::create_directory(dir_.file("locked"));
  ::chmod(dir_.file("locked").c_str(), 0555);
  std::filesystem::create_directory(dir_.file("adir"));

  const std::string head = "报告输出位置不可用，未写入任何内容：";
  struct Case {
    std::string out, err;
    bool needsMount = false, asNobody = false;
  } cases[] = {
      {dir_.file("adir"), "open " + dir_.file("adir") + ": Is a directory"},
      {dir_.file("plain/report.json"), "mkdir " + dir_.file("plain") + ": Not a directory"},
      {dir_.file("plain/deeper/report.json"), "mkdir " + dir_.file("plain/deeper") + ": Not a directory"},
      {dir_.file("full/report.json"), "write " + dir_.file("full/report.json") + ": No space left on device", true},
      {dir_.file("ro/report.json"), "open " + dir_.file("ro/report.json") + ": Read-only file system", true},
      {dir_.file("ro/new/report.json"), "open " + dir_.file("ro/new/report.json") + ": Read-only file system", true},
      {dir_.file("locked/report.json"), "open " + dir_.file("locked/report.json") + ": Permission denied", false,
       true},
  };
  int tried = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    if (c.needsMount && !full.mounted()) continue;
    std::vector<std::string> argv = migrateArgv(c.out);
    if (c.asNobody && (argv = faults::asNobody(argv)).empty()) continue;
    Outcome o = runBinary(argv);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "ferrowain: " + head + c.err + "\n");
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                          "WHERE n.nspname = 'public'"),
              "0");
    EXPECT_FALSE(faults::fileExists(dir_.file("ro/new")));
    ++tried;
  }
  std::cout << "[faults] unwritable report places tried: " << tried << std::endl;
  // Nothing of the checks' own is left in the places that took them.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".ferrowain-report.", 0), std::string::npos) << e.path();
}

// A report that still fails at the end (a device that takes no byte): the
// line says the run is verified and recorded, and where its report is.
TEST_F(ReportFaults, ReportFailingAtTheEndSaysTheRunIsRecorded) {
  Outcome o = runBinary(migrateArgv("/dev/full"));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "ferrowain: 迁移已校验并记录完成，报告已存入目标库 migration_control（migration_id=r1 行的 report 列），"
            "但报告文件未能写入：write /dev/full: No space left on device\n");
  EXPECT_NE(finishedAt(), "");
  EXPECT_NE(db_->scalar("SELECT report FROM migration_control WHERE migration_id = 'r1'"), "<null>");
  // The tables are all there: the next run confirms them and writes the report.
  Outcome ok = runBinary(migrateArgv(dir_.file("report.json")));
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(testing::readFile(dir_.file("report.json")).find("\"state\": \"done(idempotent)\""), std::string::npos);
}

class SnapshotFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!faults::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    ::chmod(dir_.path().c_str(), 0755);
    live_ = dir_.file("live.db");
    faults::buildSample(live_, 3, 4);
    ::chmod(live_.c_str(), 0644);
    liveSha_ = fileSHA256(live_).sha256;
  }
  testing::TempDir dir_;
  std::string live_, liveSha_;
};

TEST_F(SnapshotFaults, FullOrReadOnlyPlacesLeaveNoValidSnapshot) {
  faults::Tmpfs small(dir_.file("small"), "size=1m");
  faults::Tmpfs full(dir_.file("full"), "size=64k");
  faults::Tmpfs ro(dir_.file("ro"), "size=16m", true);
  if (full.mounted()) full.fill();
  std::filesystem::create_directory(dir_.file("locked"));
  ::chmod(dir_.file("locked").c_str(), 0555);

  struct Case {
    std::string out, err;
    bool needsMount = false, asNobody = false;
  } cases[] = {
      {dir_.file("small/snap.db"), "vacuum into: database or disk is full", true},
      {dir_.file("full/snap.db"), "vacuum into: database or disk is full", true},
      {dir_.file("ro/snap.db"), "open " + dir_.file("ro/snap.db") + ": Read-only file system", true},
      {dir_.file("locked/snap.db"), "open " + dir_.file("locked/snap.db") + ": Permission denied", false, true},
  };
  int tried = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    if (c.needsMount && !small.mounted()) continue;
    std::vector<std::string> argv = {FERROWAIN_BIN, "backup", "--source", live_, "--out", c.out};
    if (c.asNobody && (argv = faults::asNobody(argv)).empty()) continue;
    Outcome o = runBinary(argv);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(faults::lineCount(o.err), 1) << o.err;
    EXPECT_EQ(o.err, "ferrowain: " + c.err + "\n");
    EXPECT_FALSE(looksValid(c.out)) << "a snapshot that looks valid was left";
    EXPECT_EQ(fileSHA256(live_).sha256, liveSha_) << "the live database changed";
    ++tried;
  }
  std::cout << "[faults] unwritable snapshot places tried: " << tried << std::endl;
  EXPECT_FALSE(faults::fileExists(live_ + "-journal"));
  EXPECT_FALSE(faults::fileExists(live_ + "-wal"));
}

}  // namespace
}  // namespace ferrowain
