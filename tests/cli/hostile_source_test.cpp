// Broken and hostile source files given to inventory and backup: the built
// binary must end with one exact error line and status 1, never crash or
// block, and write nothing where it must not (no report, no snapshot, no
// companion file beside the source, no change to the source).
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/digest.h"
#include "common/error.h"
#include "common/fs.h"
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

constexpr int kPageSize = 4096;

// A source of the backend's shape spread over some hundreds of pages: a
// messages table of long rows after the small tables.
void makeLargeSource(const std::string& path) {
  testing::makeSourceDb(path, {"users", "projects", "messages"});
  testing::execOn(path,
                  "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3000) "
                  "INSERT INTO messages(body) SELECT printf('%0400d', x) FROM n");
}

int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void truncateTo(const std::string& path, int64_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0); }

// Overwrites whole pages in place with a repeating pattern, as a failing disk
// or a stray write would.
void overwritePages(const std::string& path, int64_t firstPage, int64_t count) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY));
  ASSERT_TRUE(fd);
  std::string junk;
  for (int i = 0; i < kPageSize / 4; ++i) junk += "\xde\xad\xbe\xef";
  for (int64_t p = firstPage; p < firstPage + count; ++p)
    ASSERT_EQ(::pwrite(fd.get(), junk.data(), junk.size(), (p - 1) * kPageSize), kPageSize);
}

void bindSocket(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);  // the socket file stays
}

// The broken sources, each under its own name in one directory. The FIFO is
// held open for writing by the test, so a reader that got as far as read()
// would wait for ever.
class BrokenSources : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = t.file("src");
    ::mkdir(dir.c_str(), 0755);
    testing::writeFile(src("empty.db"), "");
    testing::writeFile(src("notes.txt"), "meeting notes, not a database\n");
    makeLargeSource(src("half.db"));
    truncateTo(src("half.db"), sizeOf(src("half.db")) / 2);
    makeLargeSource(src("header.db"));
    truncateTo(src("header.db"), 100);
    makeLargeSource(src("damaged.db"));
    damagedPage = sizeOf(src("damaged.db")) / kPageSize / 2;
    overwritePages(src("damaged.db"), damagedPage, 3);
    ::mkdir(src("dir.db").c_str(), 0755);
    ASSERT_EQ(::mkfifo(src("fifo.db").c_str(), 0644), 0);
    fifoWriter = UniqueFd(::open(src("fifo.db").c_str(), O_RDWR | O_NONBLOCK));
    ASSERT_TRUE(fifoWriter);
    bindSocket(src("sock.db"));
    ASSERT_EQ(::symlink("gone.db", src("dangling.db").c_str()), 0);
    ASSERT_EQ(::symlink("loop-b.db", src("loop-a.db").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a.db", src("loop-b.db").c_str()), 0);
    before = namesIn(dir);
    for (const auto& n : before) digests[n] = digestOf(src(n));
  }

  // What the directory held must still be there, unchanged, and nothing more.
  void expectSourcesUntouched() {
    EXPECT_EQ(namesIn(dir), before);
    for (const auto& [n, d] : digests) EXPECT_EQ(digestOf(src(n)), d) << n;
  }

  static std::string digestOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
    return fileSHA256(path).sha256;
  }

  std::string src(const std::string& name) const { return dir + "/" + name; }

  TempDir t;
  std::string dir;
  int64_t damagedPage = 0;
  UniqueFd fifoWriter;
  std::set<std::string> before;
  std::map<std::string, std::string> digests;
};

TEST_F(BrokenSources, InventoryRefusesEachWithOneLineAndNoReport) {
  struct Case {
    std::string name, err;
  } cases[] = {
      // SQLite takes a zero-byte file for an empty database: it is simply not one of the backend's.
      {"empty.db", "源库缺 schema_migrations（不是本工具管理的库）：no such table: schema_migrations"},
      {"notes.txt", "source src/notes.txt: file is not a database"},
      {"half.db", "source src/half.db: database disk image is malformed"},
      {"header.db", "source src/header.db: database disk image is malformed"},
      // SQLite reports the three overwritten pages, last first, in one text.
      {"damaged.db", cat("integrity_check: <nil> (\"*** in database main ***",  //
                         "\\nPage ", damagedPage + 2, ": btreeInitPage() returns error code 11",
                         "\\nPage ", damagedPage + 1, ": btreeInitPage() returns error code 11",
                         "\\nPage ", damagedPage, ": btreeInitPage() returns error code 11\")")},
      {"dir.db", "source src/dir.db: unable to open database file"},
      {"fifo.db", "source src/fifo.db: not a regular file (named pipe)"},
      {"sock.db", "source src/sock.db: not a regular file (socket)"},
      {"dangling.db", "source src/dangling.db: stat src/dangling.db: No such file or directory"},
      {"loop-a.db", "source src/loop-a.db: stat src/loop-a.db: Too many levels of symbolic links"},
      {"notes.txt/x.db", "source src/notes.txt/x.db: stat src/notes.txt/x.db: Not a directory"},
  };
  for (const auto& c : cases) {
    auto r = runGuarded({"inventory", "--source", "src/" + c.name, "--out", "reports/r.json"}, t.path());
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "ferrowain: " + c.err + "\n") << c.name;
  }
  EXPECT_FALSE(testing::pathExists(t.file("reports")));
  expectSourcesUntouched();
}

TEST_F(BrokenSources, BackupRefusesEachAndLeavesNoSnapshot) {
  struct Case {
    std::string name, err;
  } cases[] = {
      {"notes.txt", "vacuum into: file is not a database"},
      {"half.db", "vacuum into: database disk image is malformed"},
      // A first page cut short is met when the live file is first read.
      {"header.db", "vacuum into: database disk image is malformed"},
      {"damaged.db", "vacuum into: database disk image is malformed"},
      {"dir.db", "vacuum into: unable to open database file"},
      {"fifo.db", "source src/fifo.db: not a regular file (named pipe)"},
      {"sock.db", "source src/sock.db: not a regular file (socket)"},
      {"dangling.db", "source src/dangling.db: stat src/dangling.db: No such file or directory"},
      {"loop-a.db", "source src/loop-a.db: stat src/loop-a.db: Too many levels of symbolic links"},
      {"notes.txt/x.db", "source src/notes.txt/x.db: stat src/notes.txt/x.db: Not a directory"},
  };
  for (const auto& c : cases) {
    auto r = runGuarded({"backup", "--source", "src/" + c.name, "--out", "snaps/" + c.name}, t.path());
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "ferrowain: " + c.err + "\n") << c.name;
  }
  // The directory of --out may have been made; a snapshot is never left in it.
  EXPECT_EQ(namesIn(t.file("snaps")), std::set<std::string>{});
  expectSourcesUntouched();
}

// A zero-byte file is what SQLite calls an empty database, and another
// program's database reads fine: a backup of either would be a success line
// for nothing. Refused before a snapshot exists; a file of the backend with
// only some of its tables (or only its version table) still backs up.
TEST_F(BrokenSources, BackupRefusesWhatIsNotTheBackendsDatabase) {
  testing::execOn(t.file("foreign.db"), "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes VALUES(1, 'x')");
  testing::makeSourceDb(t.file("versions.db"), {});
  testing::execOn(t.file("one.db"), "CREATE TABLE users(id INTEGER PRIMARY KEY)");
  struct Case {
    std::string source;
    int tables;  // -1: refused
  } cases[] = {{"src/empty.db", -1}, {"foreign.db", -1}, {"versions.db", 0}, {"one.db", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::string out = "snaps/" + std::to_string(&c - cases) + ".db";
    auto r = runGuarded({"backup", "--source", c.source, "--out", out}, t.path());
    if (c.tables < 0) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "ferrowain: 源库不是本后端的数据库（既无 schema_migrations 也无任何已知表）：" + c.source + "\n");
      EXPECT_FALSE(testing::pathExists(t.file(out)));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    FileDigest d = fileSHA256(t.file(out));
    EXPECT_EQ(r.out, cat("backup ok: ", out, "（", d.bytes, " 字节，sha256 ", d.sha256.substr(0, 12), "…，", c.tables,
                         " 表计数一致）\n"));
  }
  EXPECT_EQ(namesIn(t.file("snaps")), (std::set<std::string>{"2.db", "3.db"}));
  expectSourcesUntouched();
}

// Devices pass the existence test, and SQLite reads them as empty databases:
// a backup of /dev/zero used to succeed with an empty snapshot, and migrate
// hashed /dev/zero for ever.
TEST(DeviceSources, RefusedByBothCommands) {
  TempDir t;
  for (std::string dev : {"/dev/null", "/dev/zero", "/dev/urandom"}) {
    std::string err = cat("ferrowain: source ", dev, ": not a regular file (character device)\n");
    auto r = runGuarded({"inventory", "--source", dev}, t.path());
    EXPECT_EQ(r.status, 1) << dev;
    EXPECT_EQ(r.out, "") << dev;
    EXPECT_EQ(r.err, err) << dev;
    r = runGuarded({"backup", "--source", dev, "--out", "s.db"}, t.path());
    EXPECT_EQ(r.status, 1) << dev;
    EXPECT_EQ(r.out, "") << dev;
    EXPECT_EQ(r.err, err) << dev;
    // migrate hashes its snapshot before it goes near the target: refused first.
    r = runGuarded({"migrate", "--source", dev, "--target", "host=127.0.0.1 port=1", "--migration-id", "m1"},
                   t.path());
    EXPECT_EQ(r.status, 1) << dev;
    EXPECT_EQ(r.err, err) << dev;
  }
  EXPECT_EQ(namesIn(t.path()), std::set<std::string>{});
}

TEST(UnreadableSources, AsAnUnprivilegedUser) {
  if (!canRunAsNobody()) GTEST_SKIP() << "needs root and a binary that the user nobody can run";
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0777), 0);
  testing::makeSourceDb(t.file("secret.db"), {"users"});
  ASSERT_EQ(::chmod(t.file("secret.db").c_str(), 0600), 0);
  ::mkdir(t.file("closed").c_str(), 0700);
  testing::makeSourceDb(t.file("closed/inner.db"), {"users"});
  std::string secret = fileSHA256(t.file("secret.db")).sha256;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"inventory", "--source", "secret.db"}, "source secret.db: unable to open database file"},
      {{"backup", "--source", "secret.db", "--out", "snap.db"}, "vacuum into: unable to open database file"},
      {{"inventory", "--source", "closed/inner.db"},
       "source closed/inner.db: stat closed/inner.db: Permission denied"},
      {{"backup", "--source", "closed/inner.db", "--out", "snap.db"},
       "source closed/inner.db: stat closed/inner.db: Permission denied"},
  };
  for (const auto& c : cases) {
    auto r = runGuarded(c.args, t.path(), /*asNobody=*/true);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, "ferrowain: " + c.err + "\n");
  }
  EXPECT_EQ(namesIn(t.path()), (std::set<std::string>{"secret.db", "closed"}));
  EXPECT_EQ(namesIn(t.file("closed")), std::set<std::string>{"inner.db"});
  EXPECT_EQ(fileSHA256(t.file("secret.db")).sha256, secret);
}

// Names with characters that mean something in SQLite URIs, spaces and
// non-ASCII letters. Beside each lies a decoy under the name SQLite would
// use if it read the path as a URI; the commands must address exactly the
// named file, and create nothing else.
TEST(PathNames, AddressExactlyTheNamedFile) {
  TempDir t;
  struct Case {
    std::string name, decoy;
  } cases[] = {
      {"a?mode=memory.db", "a"},
      {"b#frag.db", "b"},
      {"c%41.db", "cA.db"},
      {"d e.db", "d"},
      {"数据 库é.db", ""},
      {"?", ""},
      {"#", ""},
      {"%", ""},
      {"%2e%2e", ".."},
      {"file:f.db", "f.db"},
      {" lead.db", "lead.db"},
      {"g?vfs=unix-none&immutable=1", "g"},
  };
  // Every database is built under a plain name and renamed, so the fixture
  // does not depend on the path handling under test. Case i's users table
  // holds i + 1 rows; every decoy holds 99.
  auto build = [&](const std::string& name, int users) {
    std::string plain = t.file("plain.db");
    testing::makeSourceDb(plain, {"users"});
    testing::execOn(plain, cat("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ", users,
                               ") INSERT INTO users(body) SELECT 'u' || x FROM n"));
    ASSERT_EQ(::rename(plain.c_str(), t.file(name).c_str()), 0) << name;
  };
  std::set<std::string> files;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    build(cases[i].name, static_cast<int>(i) + 1);
    files.insert(cases[i].name);
    if (!cases[i].decoy.empty() && cases[i].decoy != "..") {
      build(cases[i].decoy, 99);
      files.insert(cases[i].decoy);
    }
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string& name = cases[i].name;
    auto r = runGuarded({"inventory", "--source", name}, t.path());
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_NE(r.out.find(cat("\"source_sha256\": \"", fileSHA256(t.file(name)).sha256, "\"")), std::string::npos)
        << name;
    EXPECT_NE(r.out.find(cat("\"users\": ", i + 1, "\n")), std::string::npos) << name << r.out;

    r = runGuarded({"backup", "--source", name, "--out", "snaps/" + name}, t.path());
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    FileDigest d = fileSHA256(t.file("snaps/" + name));
    EXPECT_EQ(r.out, cat("backup ok: snaps/", name, "（", d.bytes, " 字节，sha256 ", d.sha256.substr(0, 12),
                         "…，1 表计数一致）\n"));
    // The snapshot holds this source's rows, not the decoy's.
    ASSERT_EQ(::rename(t.file("snaps/" + name).c_str(), t.file("check.db").c_str()), 0);
    {
      sql::SqliteDb snap = sql::SqliteDb::open(t.file("check.db"), sql::SqliteDb::Mode::ReadOnlyQueries);
      EXPECT_EQ(snap.queryInt("SELECT COUNT(*) FROM users"), static_cast<int64_t>(i) + 1) << name;
    }
    ASSERT_EQ(::unlink(t.file("check.db").c_str()), 0);
    EXPECT_EQ(namesIn(t.file("snaps")), std::set<std::string>{}) << name;
  }
  files.insert("snaps");
  EXPECT_EQ(namesIn(t.path()), files);
}

// Spellings of one absolute path: a leading "//" would read as a URI
// authority, "." and ".." and doubled slashes are the file system's business.
TEST(PathNames, AbsoluteSpellingsNameTheSameFile) {
  TempDir t;
  ::mkdir(t.file("d").c_str(), 0755);
  testing::makeSourceDb(t.file("d/live.db"), {"users", "projects"});
  std::string sha = fileSHA256(t.file("d/live.db")).sha256;
  std::string base = t.path().substr(t.path().rfind('/') + 1);
  std::string plain = t.file("d/live.db");
  for (std::string spelling : {plain, "//" + plain.substr(1), "//" + plain, t.path() + "/./d//live.db",
                               t.path() + "/../" + base + "/d/live.db"}) {
    auto r = runGuarded({"inventory", "--source", spelling}, t.path());
    ASSERT_EQ(r.status, 0) << spelling << ": " << r.err;
    EXPECT_NE(r.out.find(cat("\"source_sha256\": \"", sha, "\"")), std::string::npos) << spelling;
  }
  for (std::string out : {"//" + t.file("s1.db"), t.path() + "/./x//s2.db"}) {
    auto r = runGuarded({"backup", "--source", "//" + t.file("d/live.db"), "--out", out}, t.path());
    ASSERT_EQ(r.status, 0) << out << ": " << r.err;
  }
  EXPECT_EQ(namesIn(t.path()), (std::set<std::string>{"d", "s1.db", "x"}));
  EXPECT_EQ(namesIn(t.file("x")), std::set<std::string>{"s2.db"});
  EXPECT_EQ(namesIn(t.file("d")), std::set<std::string>{"live.db"});
}

}  // namespace
}  // namespace ferrowain
