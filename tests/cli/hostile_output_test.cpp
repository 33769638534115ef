// Outputs in hostile places: a snapshot or report path on a read-only place,
// a full device or a full file system, or on the source itself. The built
// binary must fail with one exact line and status 1, leave no snapshot that
// looks valid and no partial report, and never change the source.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "common/digest.h"
#include "common/error.h"
#include "sql/sqlite.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "unit/source_fixtures.h"

namespace ferrowain {
namespace {

using testing::namesIn;
using testing::runGuarded;
using testing::canRunAsNobody;
using testing::ProcessResult;
using testing::TempDir;

// A small tmpfs mounted for one test and detached again on every way out.
class TinyFs {
 public:
  TinyFs(const std::string& dir, const std::string& options, unsigned long flags = 0) : dir_(dir) {
    ::mkdir(dir.c_str(), 0755);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0;
  }
  ~TinyFs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TinyFs(const TinyFs&) = delete;
  TinyFs& operator=(const TinyFs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A source of a few hundred pages, more than a tiny file system holds.
void makeLargeSource(const std::string& path) {
  testing::makeSourceDb(path, {"users", "projects", "messages"});
  testing::execOn(path,
                  "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3000) "
                  "INSERT INTO messages(body) SELECT printf('%0400d', x) FROM n");
}

// Fills the file system that holds dir to the last byte.
void fill(const std::string& dir) {
  std::string chunk(4096, 'x');
  FILE* f = std::fopen((dir + "/filler").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
}

struct Expect {
  std::vector<std::string> args;
  std::string err;
};

void expectFailures(const std::vector<Expect>& cases, const std::string& cwd, bool asNobody = false) {
  for (const auto& c : cases) {
    auto r = runGuarded(c.args, cwd, asNobody);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, "ferrowain: " + c.err + "\n");
  }
}

TEST(SnapshotPlaces, ReadOnlyAndSpecialPlacesAreRefused) {
  TempDir t;
  makeLargeSource(t.file("live.db"));
  std::string live = fileSHA256(t.file("live.db")).sha256;
  expectFailures(
      {
          {{"backup", "--source", "live.db", "--out", "/proc/ferrowain-snap.db"},
           "open /proc/ferrowain-snap.db: No such file or directory"},
          {{"backup", "--source", "live.db", "--out", "/proc/ferrowain/snap.db"},
           "mkdir /proc/ferrowain: No such file or directory"},
          // A device exists already, and an existing path is never written.
          {{"backup", "--source", "live.db", "--out", "/dev/full"}, "快照输出已存在（不覆盖）：/dev/full"},
          {{"backup", "--source", "live.db", "--out", "/dev/null"}, "快照输出已存在（不覆盖）：/dev/null"},
      },
      t.path());
  EXPECT_EQ(namesIn(t.path()), std::set<std::string>{"live.db"});
  EXPECT_EQ(fileSHA256(t.file("live.db")).sha256, live);
}

TEST(SnapshotPlaces, ReadOnlyDirectoryForAnUnprivilegedUser) {
  if (!canRunAsNobody()) GTEST_SKIP() << "needs root and a binary that the user nobody can run";
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  makeLargeSource(t.file("live.db"));
  ::mkdir(t.file("ro").c_str(), 0555);
  expectFailures(
      {
          {{"backup", "--source", "live.db", "--out", "ro/snap.db"}, "open ro/snap.db: Permission denied"},
          {{"backup", "--source", "live.db", "--out", "ro/sub/snap.db"}, "mkdir ro/sub: Permission denied"},
      },
      t.path(), /*asNobody=*/true);
  EXPECT_EQ(namesIn(t.file("ro")), std::set<std::string>{});
  EXPECT_EQ(namesIn(t.path()), (std::set<std::string>{"live.db", "ro"}));
}

TEST(SnapshotPlaces, FullFileSystemLeavesNoSnapshot) {
  TempDir t;
  makeLargeSource(t.file("live.db"));
  std::string live = fileSHA256(t.file("live.db")).sha256;
  // Room for a part of the snapshot only, and none at all.
  TinyFs small(t.file("small"), "size=64k,mode=0755");
  TinyFs full(t.file("full"), "size=64k,mode=0755");
  if (!small.mounted() || !full.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  fill(t.file("full"));
  expectFailures(
      {
          {{"backup", "--source", "live.db", "--out", "small/snap.db"}, "vacuum into: database or disk is full"},
          {{"backup", "--source", "live.db", "--out", "full/snap.db"}, "vacuum into: database or disk is full"},
          {{"backup", "--source", "live.db", "--out", "small/new/dir/snap.db"},
           "vacuum into: database or disk is full"},
      },
      t.path());
  EXPECT_EQ(namesIn(t.file("small")), std::set<std::string>{"new"});
  EXPECT_EQ(namesIn(t.file("small/new/dir")), std::set<std::string>{});
  EXPECT_EQ(namesIn(t.file("full")), std::set<std::string>{"filler"});
  EXPECT_EQ(namesIn(t.path()), (std::set<std::string>{"live.db", "small", "full"}));
  EXPECT_EQ(fileSHA256(t.file("live.db")).sha256, live);
}

TEST(SnapshotPlaces, ReadOnlyFileSystem) {
  TempDir t;
  makeLargeSource(t.file("live.db"));
  TinyFs ro(t.file("ro"), "size=1m", MS_RDONLY);
  if (!ro.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  expectFailures(
      {
          {{"backup", "--source", "live.db", "--out", "ro/snap.db"}, "open ro/snap.db: Read-only file system"},
          {{"backup", "--source", "live.db", "--out", "ro/sub/snap.db"}, "mkdir ro/sub: Read-only file system"},
          {{"inventory", "--source", "live.db", "--out", "ro/r.json"}, "open ro/r.json: Read-only file system"},
      },
      t.path());
}

// With the backend running on a WAL database, its -wal holds committed
// transactions that are not in the main file yet: a report written over it
// would lose them.
TEST(ReportPlaces, LiveWriteAheadLogIsRefused) {
  TempDir t;
  testing::makeSourceDb(t.file("live.db"), {"users"});
  sql::SqliteDb backend = sql::SqliteDb::open(t.file("live.db"), sql::SqliteDb::Mode::Create);
  backend.exec("PRAGMA journal_mode=wal");
  backend.exec("PRAGMA wal_autocheckpoint=0");
  backend.exec("INSERT INTO users(body) VALUES('committed, only in the log')");
  ASSERT_TRUE(testing::pathExists(t.file("live.db-wal")));
  std::string wal = fileSHA256(t.file("live.db-wal")).sha256;
  expectFailures({{{"inventory", "--source", "live.db", "--out", "live.db-wal"}, "报告输出不得与源同文件"}}, t.path());
  EXPECT_EQ(fileSHA256(t.file("live.db-wal")).sha256, wal);
  EXPECT_EQ(backend.queryInt("SELECT COUNT(*) FROM users"), 1);
}

// A snapshot under the name of one of the live file's journals is taken by
// SQLite for that journal and deleted when the live handle closes: the
// command once reported success for a snapshot that was gone.
TEST(SnapshotPlaces, JournalsOfTheSourceAreRefused) {
  TempDir t;
  ::mkdir(t.file("data").c_str(), 0755);
  testing::makeSourceDb(t.file("data/live.db"), {"users"});
  testing::execOn(t.file("data/live.db"), "PRAGMA journal_mode=wal");
  ASSERT_EQ(::symlink("data", t.file("via").c_str()), 0);
  ASSERT_EQ(::symlink("data/live.db", t.file("alias.db").c_str()), 0);
  const std::string err = "快照输出不得与源同文件";
  expectFailures(
      {
          {{"backup", "--source", "data/live.db", "--out", "data/live.db-wal"}, err},
          {{"backup", "--source", "data/live.db", "--out", "data/live.db-shm"}, err},
          {{"backup", "--source", "data/live.db", "--out", "data/live.db-journal"}, err},
          {{"backup", "--source", "alias.db", "--out", "data/live.db-wal"}, err},
          {{"backup", "--source", "data/live.db", "--out", "via/live.db-wal"}, err},
          {{"backup", "--source", "data/live.db", "--out", t.file("via/live.db-journal")}, err},
      },
      t.path());
  EXPECT_EQ(namesIn(t.file("data")), std::set<std::string>{"live.db"});
  // A name that merely starts like the source is an ordinary snapshot path.
  auto r = runGuarded({"backup", "--source", "data/live.db", "--out", "data/live.db-snapshot"}, t.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testing::pathExists(t.file("data/live.db-snapshot")));
}

// A report that could not be written completely is not left behind under
// the report's name; a file that was there before is not removed.
TEST(ReportPlaces, FullPlacesLeaveNoPartialReport) {
  TempDir t;
  testing::makeSourceDb(t.file("live.db"), {"users", "projects"});
  TinyFs full(t.file("full"), "size=16k,mode=0755");
  if (!full.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  fill(t.file("full"));
  expectFailures(
      {
          {{"inventory", "--source", "live.db", "--out", "/dev/full"}, "write /dev/full: No space left on device"},
          {{"inventory", "--source", "live.db", "--out", "full/r.json"}, "write full/r.json: No space left on device"},
      },
      t.path());
  EXPECT_EQ(namesIn(t.file("full")), std::set<std::string>{"filler"});
  struct stat st {};
  EXPECT_EQ(::stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// The earlier report stays whole when the new one cannot be written: the
// new one goes to a file of its own, renamed over the old one only once it
// is complete and synced.
TEST(ReportPlaces, FullDiskKeepsTheEarlierReport) {
  TempDir t;
  testing::makeSourceDb(t.file("live.db"), {"users", "projects"});
  TinyFs small(t.file("small"), "size=64k,mode=0755");
  if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  auto r = runGuarded({"inventory", "--source", "live.db", "--out", "small/r.json"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string earlier = testing::readFile(t.file("small/r.json"));
  ASSERT_NE(earlier.find("\"command\": \"inventory\""), std::string::npos);
  fill(t.file("small"));
  expectFailures({{{"inventory", "--source", "live.db", "--out", "small/r.json"}, "write small/r.json: No space left on device"}},
                 t.path());
  EXPECT_EQ(testing::readFile(t.file("small/r.json")), earlier);
  EXPECT_EQ(namesIn(t.file("small")), (std::set<std::string>{"filler", "r.json"}));
}

// A link at the destination is replaced by the report, never followed: the
// file it points to keeps its bytes, and a dangling link creates nothing at
// its target. A hard link's other name keeps the old bytes too. A link that
// stands for an open descriptor (as /dev/stdout does) is written into.
TEST(ReportPlaces, LinksAtTheDestinationAreReplacedNotWrittenThrough) {
  TempDir t;
  testing::makeSourceDb(t.file("live.db"), {"users"});
  testing::writeFile(t.file("victim.txt"), "not a report");
  testing::writeFile(t.file("shared.txt"), "old report");
  ASSERT_EQ(::symlink("victim.txt", t.file("to-victim.json").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere/gone.json", t.file("dangling.json").c_str()), 0);
  ASSERT_EQ(::link(t.file("shared.txt").c_str(), t.file("hard.json").c_str()), 0);
  for (const char* out : {"to-victim.json", "dangling.json", "hard.json"}) {
    SCOPED_TRACE(out);
    auto r = runGuarded({"inventory", "--source", "live.db", "--out", out}, t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::lstat(t.file(out).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_NE(testing::readFile(t.file(out)).find("\"command\": \"inventory\""), std::string::npos);
  }
  EXPECT_EQ(testing::readFile(t.file("victim.txt")), "not a report");
  EXPECT_EQ(testing::readFile(t.file("shared.txt")), "old report");
  EXPECT_FALSE(testing::pathExists(t.file("nowhere")));
  EXPECT_EQ(namesIn(t.path()),
            (std::set<std::string>{"live.db", "victim.txt", "shared.txt", "to-victim.json", "dangling.json", "hard.json"}));

  ASSERT_EQ(::symlink("/proc/self/fd/1", t.file("stdout.json").c_str()), 0);
  auto r = runGuarded({"inventory", "--source", "live.db", "--out", "stdout.json"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"command\": \"inventory\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::lstat(t.file("stdout.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The report must never land on the database it describes: that would
// destroy it. Every spelling of the source is refused before any work.
TEST(ReportPlaces, SourceItselfIsRefused) {
  TempDir t;
  ::mkdir(t.file("data").c_str(), 0755);
  testing::makeSourceDb(t.file("data/live.db"), {"users"});
  ASSERT_EQ(::symlink("data/live.db", t.file("alias.db").c_str()), 0);
  ASSERT_EQ(::link(t.file("data/live.db").c_str(), t.file("hard.db").c_str()), 0);
  ASSERT_EQ(::symlink("data", t.file("via").c_str()), 0);
  std::string live = fileSHA256(t.file("data/live.db")).sha256;
  const std::string err = "报告输出不得与源同文件";
  expectFailures(
      {
          {{"inventory", "--source", "data/live.db", "--out", "data/live.db"}, err},
          {{"inventory", "--source", "data/live.db", "--out", "./data/../data//live.db"}, err},
          {{"inventory", "--source", "data/live.db", "--out", t.file("data/live.db")}, err},
          {{"inventory", "--source", "data/live.db", "--out", "alias.db"}, err},
          {{"inventory", "--source", "alias.db", "--out", "data/live.db"}, err},
          {{"inventory", "--source", "data/live.db", "--out", "hard.db"}, err},
          {{"inventory", "--source", "via/live.db", "--out", "data/live.db"}, err},
          // The journals hold committed data too.
          {{"inventory", "--source", "data/live.db", "--out", "data/live.db-journal"}, err},
          {{"inventory", "--source", "alias.db", "--out", "via/live.db-wal"}, err},
          {{"inventory", "--source", "data/live.db", "--out", "data/live.db-shm"}, err},
      },
      t.path());
  EXPECT_EQ(fileSHA256(t.file("data/live.db")).sha256, live);
  EXPECT_EQ(namesIn(t.path()), (std::set<std::string>{"data", "alias.db", "hard.db", "via"}));
  // A report beside the source is still written.
  auto r = runGuarded({"inventory", "--source", "data/live.db", "--out", "data/live.json"}, t.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testing::pathExists(t.file("data/live.json")));
}

}  // namespace
}  // namespace ferrowain
