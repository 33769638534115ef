/*
 * Runs the backup command as a separate process and judges it from outside, by exit status, exact
 * output and the files it leaves behind. Each test works in a temporary directory of its own,
 * which is also the command's working directory where relative paths are given. Successful runs
 * are compared with a line that successLine computes from the finished snapshot; failing ones must
 * exit with 1 and print one error after "ferrowain: ". Several tests then open the snapshot or
 * list the directory to catch lost rows and stray files.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "common/digest.h"
#include "common/error.h"
#include "source/source.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "unit/source_fixtures.h"

namespace ferrowain {
namespace {

using testing::namesIn;
using testing::runFerrowain;
using testing::TempDir;

// Size and digest are read back from the file on disk, so a match proves the command reported the
// snapshot it really left. The path appears as typed on the command line, while file is where the
// test finds it; only the first 12 hex digits of the digest are printed.
std::string successLine(const std::string& typed, const std::string& file, int tables) {
  FileDigest d = fileSHA256(file);
  return cat("backup ok: ", typed, "（", d.bytes, " 字节，sha256 ", d.sha256.substr(0, 12), "…，", tables,
             " 表计数一致）\n");
}

// Sets the umask the command inherits, and restores it.
class Umask {
 public:
  // umask() sets the new mask and returns the previous one in a single call, which is what the
  // destructor puts back.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(BackupCli, SnapshotOfAllTablesInNewDirectoryChain) {
  TempDir t;
  std::string live = t.file("live.db");
  testing::makeFullSourceDb(live);
  // Free pages that the snapshot drops.
  testing::execOn(live, "CREATE TABLE scratch(b BLOB); INSERT INTO scratch VALUES(zeroblob(200000)); DROP TABLE scratch;");
  // Fixes the mask for the mode checks below: under 022 both new directories must come out 0755,
  // whatever mask the test runner has.
  Umask usual(022);
  auto r = runFerrowain({"backup", "--source", "live.db", "--out", "snaps/2026/one.db"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string snap = t.file("snaps/2026/one.db");
  EXPECT_EQ(r.out, successLine("snaps/2026/one.db", snap, 39));
  // Strictly smaller: a byte-for-byte copy of the live file would fail here.
  EXPECT_LT(fileSHA256(snap).bytes, fileSHA256(live).bytes);
  EXPECT_EQ(testing::modeOf(t.file("snaps")), 0755u);
  EXPECT_EQ(testing::modeOf(t.file("snaps/2026")), 0755u);
  // Nothing but the snapshot may remain, neither a temporary file nor a journal.
  EXPECT_EQ(namesIn(t.file("snaps/2026")), std::set<std::string>{"one.db"});

  sql::SqliteDb db = openSourceRO(snap);
  auto counts = sqliteTableCounts(db);
  ASSERT_EQ(counts.size(), 39u);
  // Table i is expected to hold i rows, from 0 up to 38. No two counts are equal, so swapped
  // tables show up as well as lost rows.
  for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i].second, static_cast<int64_t>(i));
  EXPECT_EQ(sourceSchemaVersion(db), 3);
}

TEST(BackupCli, SourceWithSomeTablesNamesThatNumber) {
  TempDir t;
  testing::makeSourceDb(t.file("live.db"), {"users", "events", "surfaces"});
  auto r = runFerrowain({"backup", "--source", t.file("live.db"), "--out", t.file("s.db")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The count is that of the tables present, 3 here, not the full 39.
  EXPECT_EQ(r.out, successLine(t.file("s.db"), t.file("s.db"), 3));
}

TEST(BackupCli, SnapshotGetsTheLiveFilesPermissionBits) {
  struct Case {
    mode_t live, umask;
  } cases[] = {
      {0600, 0},    // VACUUM INTO alone would create it 0644: readable by everyone
      {0640, 022},  // the group bit read-only, as on the live file
      {0644, 077},  // the operator's umask does not hide it from the backend's readers
      {0400, 022},
  };
  for (const auto& c : cases) {
    TempDir t;
    std::string live = t.file("live.db");
    testing::makeSourceDb(live, {"users"});
    ASSERT_EQ(::chmod(live.c_str(), c.live), 0);
    // Set only after the fixture exists, so it acts on the command alone. In the 0644 case a mask
    // of 077 would cut a newly created file to 0600, so the expected 0644 has to be set
    // explicitly.
    Umask u(c.umask);
    auto r = runFerrowain({"backup", "--source", live, "--out", t.file("s.db")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing::modeOf(t.file("s.db")), static_cast<unsigned>(c.live)) << std::oct << c.live;
  }
}

TEST(BackupCli, PathsWithUriCharactersAreTakenAsTheyAre) {
  TempDir t;
  for (std::string name : {"live?mode=ro.db", "live#x.db", "live%3f.db"}) {
    testing::makeSourceDb(t.file("plain.db"), {"users", "projects"});
    // Built under a plain name and then renamed, so the odd name is met only by the command and
    // not by the fixture's own open.
    ASSERT_EQ(::rename(t.file("plain.db").c_str(), t.file(name).c_str()), 0);
  }
  struct Case {
    std::string source, out;
  } cases[] = {
      {"live?mode=ro.db", "snap?vfs=none.db"},
      {"live#x.db", "snap#frag.db"},
      {"live%3f.db", "snap%25.db"},
      {"live?mode=ro.db", "file:snap.db"},  // a relative name SQLite would read as a URI
  };
  for (const auto& c : cases) {
    auto r = runFerrowain({"backup", "--source", c.source, "--out", c.out}, t.path());
    ASSERT_EQ(r.status, 0) << c.out << ": " << r.err;
    EXPECT_EQ(r.out, successLine(c.out, t.file(c.out), 2));
  }
  // A path parsed as a URI would show up here under another name: cut at "?" or "#", with %25
  // decoded to "%", or without its "file:" prefix.
  EXPECT_EQ(namesIn(t.path()), (std::set<std::string>{"live?mode=ro.db", "live#x.db", "live%3f.db", "snap?vfs=none.db",
                                                      "snap#frag.db", "snap%25.db", "file:snap.db"}));
}

TEST(BackupCli, RefusedBeforeAnythingIsCreated) {
  TempDir t;
  std::string live = t.file("data/live.db");
  ::mkdir(t.file("data").c_str(), 0755);
  testing::makeSourceDb(live, {"users"});
  // Link targets resolve from the directory holding the link: via/live.db and data/alias.db both
  // lead to data/live.db, while dangling.db leads nowhere.
  ASSERT_EQ(::symlink("data", t.file("via").c_str()), 0);
  ASSERT_EQ(::symlink("live.db", t.file("data/alias.db").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere.db", t.file("dangling.db").c_str()), 0);
  testing::writeFile(t.file("old.db"), "previous snapshot");
  std::string before = fileSHA256(live).sha256;
  // The expected messages fix which check answers. Links in the source path are followed when it
  // is compared with the output, so via/live.db against live is the same file. Links in the output
  // path are not: data/alias.db and via/live.db are refused as already existing. A dangling link
  // counts as existing too, though its target does not.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"backup"}, "--source 与 --out 必填"},
      {{"backup", "--source", live}, "--source 与 --out 必填"},
      {{"backup", "--out", t.file("new/s.db")}, "--source 与 --out 必填"},
      {{"backup", "--source", "", "--out", t.file("new/s.db")}, "--source 与 --out 必填"},
      {{"backup", "--source", live, "--out", live}, "快照输出不得与源同文件"},
      {{"backup", "--source", "data/live.db", "--out", t.file("data/live.db")}, "快照输出不得与源同文件"},
      {{"backup", "--source", "data/live.db", "--out", "./data/../data//live.db"}, "快照输出不得与源同文件"},
      {{"backup", "--source", "via/live.db", "--out", live}, "快照输出不得与源同文件"},
      {{"backup", "--source", "data/alias.db", "--out", "data/live.db"}, "快照输出不得与源同文件"},
      {{"backup", "--source", live, "--out", "data/alias.db"}, "快照输出已存在（不覆盖）：data/alias.db"},
      {{"backup", "--source", live, "--out", "via/live.db"}, "快照输出已存在（不覆盖）：via/live.db"},
      {{"backup", "--source", live, "--out", "old.db"}, "快照输出已存在（不覆盖）：old.db"},
      {{"backup", "--source", live, "--out", "data"}, "快照输出已存在（不覆盖）：data"},
      {{"backup", "--source", live, "--out", "dangling.db"}, "快照输出已存在（不覆盖）：dangling.db"},
      // A mistyped source is refused, not created as an empty database and backed up.
      {{"backup", "--source", "data/lvie.db", "--out", "new/s.db"},
       "source data/lvie.db: stat data/lvie.db: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = runFerrowain(c.args, t.path());
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, "ferrowain: " + c.err + "\n");
  }
  // No "new" directory: missing arguments and a mistyped source are refused before the output's
  // directory is made.
  EXPECT_EQ(namesIn(t.path()), (std::set<std::string>{"data", "via", "dangling.db", "old.db"}));
  EXPECT_EQ(namesIn(t.file("data")), (std::set<std::string>{"live.db", "alias.db"}));
  EXPECT_EQ(testing::readFile(t.file("old.db")), "previous snapshot");
  EXPECT_EQ(fileSHA256(live).sha256, before);
}

TEST(BackupCli, FailedVacuumLeavesNoPartialSnapshot) {
  TempDir t;
  // SQLite does not read a file's header on opening it, so this text file is rejected only once
  // VACUUM INTO reads it, as the "vacuum into" prefix shows.
  testing::writeFile(t.file("notes.txt"), std::string(300, 'n'));
  auto r = runFerrowain({"backup", "--source", "notes.txt", "--out", "snaps/s.db"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ferrowain: vacuum into: file is not a database\n");
  // The directory made for the output may stay, but it must be empty.
  EXPECT_TRUE(namesIn(t.file("snaps")).empty());
  EXPECT_EQ(testing::readFile(t.file("notes.txt")), std::string(300, 'n'));
}

TEST(BackupCli, FailureAfterTheSnapshotLeavesItAndARerunIsRefused) {
  TempDir t;
  std::string live = t.file("live.db");
  testing::makeSourceDb(live, {"projects"});
  // A table of the list that cannot be counted: the run fails after VACUUM INTO.
  testing::execOn(live, "CREATE VIEW users AS SELECT id FROM projects WHERE abs(-9223372036854775807-1) > 0");
  auto r = runFerrowain({"backup", "--source", live, "--out", t.file("s.db")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // abs() of the smallest 64-bit integer, -9223372036854775808, has no 64-bit result. SQLite
  // raises that only when the view is queried; VACUUM INTO copies just its definition, so the
  // snapshot is complete before the count fails.
  EXPECT_EQ(r.err, "ferrowain: count users: integer overflow\n");
  ASSERT_TRUE(testing::pathExists(t.file("s.db")));
  {
    // The inner block closes this connection before the command runs again on the same path.
    sql::SqliteDb snap = openSourceRO(t.file("s.db"));
    EXPECT_EQ(integrityFailure(snap), "");
  }
  // Same arguments, different error: the snapshot left by the first run now blocks the output
  // name, and it has to be moved or deleted before a retry.
  r = runFerrowain({"backup", "--source", live, "--out", t.file("s.db")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ferrowain: 快照输出已存在（不覆盖）：" + t.file("s.db") + "\n");
}

TEST(BackupCli, UncreatableDirectoryIsTheFileSystemsError) {
  TempDir t;
  testing::makeSourceDb(t.file("live.db"), {"users"});
  testing::writeFile(t.file("plain"), "x");
  auto r = runFerrowain({"backup", "--source", "live.db", "--out", "plain/sub/s.db"}, t.path());
  EXPECT_EQ(r.status, 1);
  // The message names the path component in the way, the regular file "plain", not the whole
  // output path.
  EXPECT_EQ(r.err, "ferrowain: mkdir plain: Not a directory\n");
}

}  // namespace
}  // namespace ferrowain
