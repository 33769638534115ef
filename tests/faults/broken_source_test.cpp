// Broken and changed snapshots given to migrate. A file that is no snapshot
// at all ends the run with one line and status 1 before the target is
// touched; a snapshot damaged inside a table stops the run at that table with
// nothing of it in the target; a snapshot that changed after a first run
// (even by one byte, still a sound database) is refused by the identity
// guard, and the target stays exactly as it was. The snapshot itself is never
// written, and nothing blocks.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>

#include "common/digest.h"
#include "common/error.h"
#include "faults/fault_kit.h"
#include "support/damage.h"
#include "faults/migrate_target.h"
#include "source/source.h"
#include "sql/sqlite.h"
#include "store/store.h"
#include "support/pg_fixture.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using faults::Outcome;

constexpr int64_t kPage = 4096;

class BrokenSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    if (!faults::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    sample_ = dir_.file("sample.db");
    faults::buildSample(sample_, 2, 9);
    sampleCounts_ = faults::sourceCountsOf(sample_);
  }

  Outcome migrate(const std::string& source, const std::string& dsn, const std::string& id = "b1") {
    faults::Proc p({FERROWAIN_BIN, "migrate", "--source", source, "--target", dsn, "--migration-id", id},
                   dir_.path(), "run");
    // Long enough for any honest end; reaching it means the run blocks.
    return p.wait(std::chrono::seconds(120));
  }
  std::string copyOfSample(const std::string& name) {
    std::string path = dir_.file(name);
    std::filesystem::copy_file(sample_, path, std::filesystem::copy_options::overwrite_existing);
    return path;
  }

  testing::TempDir dir_;
  std::string sample_;
  std::map<std::string, int64_t> sampleCounts_;
};

std::string sha(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return fileSHA256(path).sha256;
}

void overwrite(const std::string& path, int64_t at, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST_F(BrokenSnapshot, RefusedWithOneLineAndNothingWritten) {
  struct Case {
    std::string name;
    std::function<std::string()> make;  // returns the path to give as --source
    std::string err;                    // exact message, or "" when only its start is fixed
    bool reachesTarget = false;         // fails inside a table, after the target was opened
    std::string errStart = "";          // how the message begins, when err is ""
  } cases[] = {
      {"zero bytes", [&] { testing::writeFile(dir_.file("zero.db"), ""); return dir_.file("zero.db"); },
       "源库缺 schema_migrations（不是本工具管理的库）：no such table: schema_migrations"},
      {"text file", [&] { testing::writeFile(dir_.file("text.db"), "id,name\n1,a\n"); return dir_.file("text.db"); },
       "source " + dir_.file("text.db") + ": file is not a database"},
      {"database of another kind",
       [&] {
         auto db = sql::SqliteDb::open(dir_.file("other.db"), sql::SqliteDb::Mode::Create);
         db.exec("CREATE TABLE users (id TEXT PRIMARY KEY); INSERT INTO users VALUES ('u1')");
         return dir_.file("other.db");
       },
       "源库缺 schema_migrations（不是本工具管理的库）：no such table: schema_migrations"},
      {"truncated to half",
       [&] {
         std::string p = copyOfSample("half.db");
         EXPECT_EQ(::truncate(p.c_str(), (faults::fileSize(p) / 2 / kPage) * kPage), 0);
         return p;
       },
       "source " + dir_.file("half.db") + ": database disk image is malformed"},
      {"truncated to a page and a half",
       [&] {
         std::string p = copyOfSample("sliver.db");
         EXPECT_EQ(::truncate(p.c_str(), kPage + kPage / 2), 0);
         return p;
       },
       "source " + dir_.file("sliver.db") + ": database disk image is malformed"},
      {"header damaged",
       [&] {
         std::string p = copyOfSample("header.db");
         overwrite(p, 0, std::string(100, '\x5a'));
         return p;
       },
       "source " + dir_.file("header.db") + ": file is not a database"},
      {"pages damaged inside a table",
       [&] {
         std::string p = copyOfSample("damaged.db");
         int64_t pages = faults::fileSize(p) / kPage;
         overwrite(p, (pages / 2) * kPage, std::string(static_cast<std::size_t>(8 * kPage), '\xa5'));
         return p;
       },
       // The quick check finds it before anything is written.
       "", false, "ferrowain: 快照完整性校验失败：<nil> (\"*** in database main ***\\nPage "},
      {"an index entry pointing at no row, met by the copy",
       [&] {
         std::string p = copyOfSample("misindexed.db");
         testing::pointEntryNowhere(p, "sqlite_autoindex_messages_1");
         return p;
       },
       "", true,
       "ferrowain: 快照已损坏，原样重跑无用，须用 backup 重新生成快照：table messages: database disk image is malformed\n"},
      {"directory", [&] { std::filesystem::create_directory(dir_.file("dir.db")); return dir_.file("dir.db"); },
       "source " + dir_.file("dir.db") + ": unable to open database file"},
      {"named pipe",
       [&] {
         ::mkfifo(dir_.file("pipe.db").c_str(), 0644);
         return dir_.file("pipe.db");
       },
       "source " + dir_.file("pipe.db") + ": not a regular file (named pipe)"},
      {"dangling link",
       [&] {
         EXPECT_EQ(::symlink(dir_.file("gone.db").c_str(), dir_.file("link.db").c_str()), 0);
         return dir_.file("link.db");
       },
       "source " + dir_.file("link.db") + ": stat " + dir_.file("link.db") + ": No such file or directory"},
      {"missing file", [&] { return dir_.file("missing.db"); },
       "source " + dir_.file("missing.db") + ": stat " + dir_.file("missing.db") + ": No such file or directory"},
  };
  int tried = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDatabase target;
    std::string source = c.make();
    std::string before = sha(source);
    Outcome o = migrate(source, target.dsn());
    ++tried;
    ASSERT_NE(o.status, -1) << "the run blocks";
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(faults::lineCount(o.err), 1) << o.err;
    if (!c.err.empty()) {
      EXPECT_EQ(o.err, "ferrowain: " + c.err + "\n");
    } else {
      EXPECT_EQ(o.err.rfind(c.errStart, 0), 0u) << o.err;
    }
    // The snapshot is never written, nor anything beside it.
    EXPECT_EQ(sha(source), before);
    for (const char* suffix : {"-journal", "-wal", "-shm"})
      EXPECT_FALSE(faults::fileExists(source + suffix)) << suffix;
    faults::TargetView view(target.dsn());
    if (!c.reachesTarget) {
      EXPECT_EQ(target.scalar("SELECT count(*) FROM pg_tables WHERE schemaname='public'"), "0");
      EXPECT_FALSE(faults::fileExists(dir_.file("migrate-artifacts")));
      continue;
    }
    // Stopped at the damaged table: nothing of it arrived, and every table
    // before it is complete.
    std::cout << "[faults]   " << c.name << ": " << o.err << std::flush;
    std::string table = o.err.substr(o.err.find("：table ") + std::string("：table ").size());
    table = table.substr(0, table.find(':'));
    EXPECT_FALSE(view.hasState(table));
    EXPECT_EQ(view.count(table), 0) << table;
    view.checkConsistent(c.name, sampleCounts_);
    std::filesystem::remove_all(dir_.file("migrate-artifacts"));
  }
  std::cout << "[faults] broken snapshots tried on migrate: " << tried << std::endl;
}

// Everything a later run could change in the target, as one text.
std::string targetFingerprint(testing::ScratchDatabase& db) {
  std::string out;
  for (const auto& r : db.rows("SELECT c::text FROM migration_control c UNION ALL "
                               "(SELECT s::text FROM migration_table_state s ORDER BY table_name)"))
    out += r + "\n";
  for (const std::string& t : copyOrder()) out += t + "=" + db.scalar("SELECT count(*) FROM \"" + t + "\"") + "\n";
  return out;
}

// One byte of a text value changed in place: the file is still a sound
// database, only its content differs.
void flipOneByte(const std::string& path) {
  std::string text;
  {
    auto db = sql::SqliteDb::open(path, sql::SqliteDb::Mode::ReadOnlyQueries);
    auto st = db.prepare("SELECT parts FROM messages WHERE length(parts) BETWEEN 40 AND 400 AND parts GLOB '*[a-y]*' ORDER BY id LIMIT 1");
    ASSERT_TRUE(st.step());
    text = std::string(st.columnText(0));
  }
  std::string file = testing::readFile(path);
  std::size_t at = file.find(text);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(file.find(text, at + 1), std::string::npos) << "the text is not unique in the file";
  std::size_t i = at;
  while (i < at + text.size() && !(file[i] >= 'a' && file[i] <= 'y')) ++i;
  ASSERT_LT(i, at + text.size()) << "no letter to change in " << text;
  overwrite(path, static_cast<int64_t>(i), std::string(1, static_cast<char>(file[i] + 1)));
  auto db = sql::SqliteDb::open(path, sql::SqliteDb::Mode::ReadOnlyQueries);
  ASSERT_EQ(integrityFailure(db), "") << "the flipped byte broke the database";
}

TEST_F(BrokenSnapshot, ChangedSnapshotIsRefusedByTheGuard) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    bool firstRunFails;  // the first run stopped at messages; the change comes before its resume
  } cases[] = {
      {"one byte flipped in a data page", flipOneByte, false},
      {"a row changed",
       [](const std::string& p) {
         auto db = sql::SqliteDb::open(p, sql::SqliteDb::Mode::Create);
         db.exec("UPDATE users SET name = name || '!' WHERE rowid = (SELECT MIN(rowid) FROM users)");
       },
       false},
      {"a row added before the resume of a stopped run",
       [](const std::string& p) {
         auto db = sql::SqliteDb::open(p, sql::SqliteDb::Mode::Create);
         db.exec("INSERT INTO settings SELECT owner, scope || '-x', \"values\" FROM settings LIMIT 1");
       },
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDatabase target;
    std::string snap = copyOfSample("snap.db");
    std::string first = sha(snap);
    if (c.firstRunFails) {
      store::openPostgres(target.dsn(), dir_.file("prep"))->close();
      target.exec("ALTER TABLE messages ADD CONSTRAINT stop_here CHECK (false) NOT VALID");
    }
    Outcome o = migrate(snap, target.dsn());
    ASSERT_EQ(o.status, c.firstRunFails ? 1 : 0) << o.err;
    if (c.firstRunFails) target.exec("ALTER TABLE messages DROP CONSTRAINT stop_here");
    std::string before = targetFingerprint(target);

    c.change(snap);
    std::string now = sha(snap);
    ASSERT_NE(now, first);
    Outcome refused = migrate(snap, target.dsn());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "ferrowain: 同 migration_id 但快照不同（库=" + first.substr(0, 12) + "… 本次=" +
                               now.substr(0, 12) + "…）：仅同一冻结快照可续传\n");
    EXPECT_EQ(targetFingerprint(target), before);
    EXPECT_EQ(sha(snap), now);
  }
}

}  // namespace
}  // namespace ferrowain
