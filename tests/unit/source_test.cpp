/*
 * Exercises the reading side of a migration on real SQLite files: opening a source without being
 * able to change it, reading its schema version and table counts, hashing it, and opening further
 * readers on a snapshot. The tests build a database in a temporary directory, open it by path and
 * compare either the values read or the exact error text. The fixtures give table i of a list i
 * rows, so a count also tells which table was counted. Opening has two steps, a stat of the path
 * and an open compared with that stat, and some tests change the path between the two.
 */
#include "source/source.h"
#include "source/source_file.h"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/digest.h"
#include "common/error.h"
#include "support/error_of.h"
#include "support/temp_dir.h"
#include "unit/source_fixtures.h"

namespace ferrowain {
namespace {

using testing::TempDir;
using Counts = std::vector<std::pair<std::string, int64_t>>;

using testing::messageOf;

// Lists a directory without "." and "..". The set makes the result independent of the order
// readdir returns, so a test can compare it whole and notice a file that an open created or left
// behind.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}

// The list is written out instead of derived, so a table that is added, dropped or moved in
// copyOrder() fails here until this list is changed too.
TEST(CopyOrder, TheThirtyNineTablesInCopyOrder) {
  const std::vector<std::string> want = {
      "projects",        "users",          "profiles",        "settings",         "plugins",
      "conversations",   "runs",           "messages",        "events",           "artifacts",
      "hitl_cards",      "plans",          "todos",           "knowledge",        "knowledge_vectors",
      "activity_cards",  "command_audit",  "prompt_modules",  "sessions",         "api_keys",
      "plugin_grants",   "plugin_schema",  "plugin_kv",       "background_tasks", "memory_entries",
      "audit_events",    "pending_confirms", "llm_usage_daily", "secret_keys",    "settings_snapshots",
      "regen_pending",   "context_entries", "user_commands",  "pending_notices",  "recovery_holds",
      "surfaces",        "surface_revisions", "surface_actions", "plugin_activation"};
  EXPECT_EQ(copyOrder(), want);
  // With the equality above, this also shows that copyOrder() has no duplicate: a name listed
  // twice would make the set smaller than 39.
  EXPECT_EQ(std::set<std::string>(want.begin(), want.end()).size(), 39u);
}

// The refusals come from different steps. A missing path fails at the stat and carries the
// system's error text; a directory passes the stat and fails when SQLite opens it; a text file
// fails because its content is not a database.
TEST(OpenSourceRO, RefusesWhatIsNotADatabaseAndCreatesNothing) {
  TempDir t;
  testing::writeFile(t.file("notes.txt"), std::string(200, 'n'));
  ::mkdir(t.file("dir").c_str(), 0755);
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {t.file("missing.db"), "source " + t.file("missing.db") + ": stat " + t.file("missing.db") +
                                 ": No such file or directory"},
      {t.file("no/such/dir/x.db"), "source " + t.file("no/such/dir/x.db") + ": stat " + t.file("no/such/dir/x.db") +
                                       ": No such file or directory"},
      {t.file("notes.txt"), "source " + t.file("notes.txt") + ": file is not a database"},
      {t.file("dir"), "source " + t.file("dir") + ": unable to open database file"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf([&] { openSourceRO(c.path); }), c.message);
  // An open that could create files would leave missing.db here, and journal files would show up
  // as well.
  EXPECT_EQ(namesIn(t.path()), (std::set<std::string>{"dir", "notes.txt"}));
  EXPECT_TRUE(namesIn(t.file("dir")).empty());
}

// SQLite takes a zero-byte file for a database with no tables, so the open succeeds and the
// refusal comes from sourceSchemaVersion. The counts and sqliteHasTable treat a missing table as
// an ordinary answer, not as an error.
TEST(OpenSourceRO, EmptyFileIsAnEmptyDatabase) {
  TempDir t;
  testing::writeFile(t.file("empty.db"), "");
  sql::SqliteDb db = openSourceRO(t.file("empty.db"));
  EXPECT_EQ(messageOf([&] { sourceSchemaVersion(db); }),
            "源库缺 schema_migrations（不是本工具管理的库）：no such table: schema_migrations");
  EXPECT_TRUE(sqliteTableCounts(db).empty());
  EXPECT_FALSE(sqliteHasTable(db, "users"));
}

TEST(OpenSourceRO, EveryWritingStatementIsRefused) {
  TempDir t;
  std::string path = t.file("src.db");
  testing::makeSourceDb(path, {"projects", "users"});
  // Taken before the source is opened, so that the comparison at the end covers the open, the
  // refused statements and the close.
  FileDigest before = fileSHA256(path);
  sql::SqliteDb db = openSourceRO(path);
  for (std::string stmt : {
           "INSERT INTO users(body) VALUES('x')",
           "UPDATE users SET body='y'",
           "DELETE FROM users",
           "DELETE FROM schema_migrations",
           "CREATE TABLE extra(a)",
           "CREATE INDEX users_body ON users(body)",
           "DROP TABLE users",
           "ALTER TABLE users ADD COLUMN c TEXT",
           "PRAGMA user_version=7",
           "VACUUM",
           "PRAGMA query_only=1; INSERT INTO users(body) VALUES('x')",
       }) {
    // (A journal-mode change is not refused by query_only; nothing here issues one.)
    EXPECT_NE(messageOf([&] { db.exec(stmt); }).find("readonly database"), std::string::npos) << stmt;
  }
  // Closed before hashing, so that anything the handle might write on closing is part of the
  // digest.
  db.close();
  EXPECT_EQ(fileSHA256(path).sha256, before.sha256);
  sql::SqliteDb again = openSourceRO(path);
  EXPECT_EQ(again.queryInt("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(again.queryInt("PRAGMA user_version"), 0);
}

TEST(OpenSourceRO, UriCharactersInPathNameTheFileTheCheckSaw) {
  TempDir t;
  // Built under a plain name, then renamed: the fixture must not depend on the
  // escaping under test.
  testing::makeSourceDb(t.file("plain.db"), {"projects", "users", "profiles"});
  // In an SQLite URI "?" starts the parameters, "#" the fragment, and "%20" decodes to a space.
  // Unescaped, "a?mode=memory.db" would name a file "a" with a mode parameter. The last name looks
  // like a URI itself.
  for (std::string name : {"a?mode=memory.db", "b#frag.db", "c%20d.db", "e?vfs=none#x%3f.db", "file:f.db"}) {
    std::string path = t.file(name);
    ASSERT_EQ(::rename(t.file("plain.db").c_str(), path.c_str()), 0) << name;
    {
      // The inner block closes the handle before the directory is listed and the file is renamed
      // back for the next name.
      sql::SqliteDb db = openSourceRO(path);
      EXPECT_EQ(sqliteTableCounts(db), (Counts{{"projects", 0}, {"users", 1}, {"profiles", 2}})) << name;
      // SQLite names the very file that was checked, and no URI parameter took effect.
      EXPECT_EQ(std::string(sqlite3_db_filename(db.raw(), "main")), path) << name;
      EXPECT_EQ(sqlite3_uri_parameter(sqlite3_db_filename(db.raw(), "main"), "mode"), nullptr) << name;
      EXPECT_EQ(db.queryInt("PRAGMA query_only"), 1) << name;
    }
    // No second file such as "a" or "b" has appeared, so the name was not cut short anywhere.
    EXPECT_EQ(namesIn(t.path()), std::set<std::string>{name});
    ASSERT_EQ(::rename(path.c_str(), t.file("plain.db").c_str()), 0);
  }
  // An escaped name that exists only as its unescaped twin is missing, not the twin.
  EXPECT_EQ(messageOf([&] { openSourceRO(t.file("plain.db?x=1")); }),
            "source " + t.file("plain.db?x=1") + ": stat " + t.file("plain.db?x=1") + ": No such file or directory");
}

TEST(OpenSourceRO, ThroughSymlinkOpensTheTarget) {
  TempDir t;
  testing::makeSourceDb(t.file("real.db"), {"users"});
  // The link's target is relative and resolves against the link's own directory, not the working
  // directory of the test.
  ASSERT_EQ(::symlink("real.db", t.file("link.db").c_str()), 0);
  sql::SqliteDb db = openSourceRO(t.file("link.db"));
  EXPECT_EQ(sqliteTableCounts(db), (Counts{{"users", 0}}));
}

// The path is checked, then SQLite opens it: a link swapped in between must
// not lead SQLite to another file (a device reads as an empty database, a
// zero-byte file as well, another database as a source it is not).
TEST(OpenSourceRO, LinkSwappedBetweenCheckAndOpenIsRefused) {
  TempDir t;
  testing::makeSourceDb(t.file("a.db"), {"users"});
  testing::makeSourceDb(t.file("b.db"), {"users", "projects"});
  testing::writeFile(t.file("zero.db"), "");
  std::string link = t.file("live.db");
  for (std::string swapped : {t.file("b.db"), t.file("zero.db"), std::string("/dev/zero")}) {
    SCOPED_TRACE(swapped);
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(t.file("a.db").c_str(), link.c_str()), 0);
    // Describes a.db, reached through the link. The path string stays the same afterwards, so the
    // swap can be noticed only by comparing the opened file with this result.
    struct stat checked = sourceStat(link);
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(swapped.c_str(), link.c_str()), 0);
    EXPECT_EQ(messageOf([&] { openCheckedSource(link, checked); }),
              "source " + link + ": 打开的不是检查过的文件（路径在检查后被替换）");
  }
  // Unswapped, the same check passes and the handle reads the file.
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink(t.file("a.db").c_str(), link.c_str()), 0);
  struct stat checked = sourceStat(link);
  sql::SqliteDb db = openCheckedSource(link, checked);
  // a.db has one table and b.db two, so a count of 1 also tells which file was read.
  EXPECT_EQ(sqliteTableCounts(db).size(), 1u);
}

// The largest version counts, not the last one inserted: 3, 25, 7 gives 25. An existing table with
// no rows gives 0, whereas a missing table is an error.
TEST(SourceSchemaVersion, LargestVersionOrZero) {
  TempDir t;
  struct Case {
    std::vector<int> versions;
    int64_t want;
  } cases[] = {{{}, 0}, {{1}, 1}, {{3, 25, 7}, 25}};
  int i = 0;
  for (const auto& c : cases) {
    std::string path = t.file(cat("v", i++, ".db"));
    testing::makeSourceDb(path, {}, c.versions);
    sql::SqliteDb db = openSourceRO(path);
    EXPECT_EQ(sourceSchemaVersion(db), c.want);
  }
}

// The table exists but has no version column. The message must come without the prefix about a
// missing schema_migrations, which would point the user to the wrong cause.
TEST(SourceSchemaVersion, OtherErrorsPassUnchanged) {
  TempDir t;
  testing::execOn(t.file("odd.db"), "CREATE TABLE schema_migrations(name TEXT)");
  sql::SqliteDb db = openSourceRO(t.file("odd.db"));
  EXPECT_EQ(messageOf([&] { sourceSchemaVersion(db); }), "no such column: version");
}

TEST(SqliteTableCounts, ExistingTablesInCopyOrderWithZeroForEmpty) {
  TempDir t;
  testing::makeFullSourceDb(t.file("full.db"));
  sql::SqliteDb full = openSourceRO(t.file("full.db"));
  Counts counts = sqliteTableCounts(full);
  // Must stop the test on failure, because the loop below uses the same index into copyOrder().
  ASSERT_EQ(counts.size(), 39u);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(counts[i].first, copyOrder()[i]);
    // Table i was filled with i rows, so a count attached to the wrong table shows up as a wrong
    // number.
    EXPECT_EQ(counts[i].second, static_cast<int64_t>(i));
  }

  // Created in another order and with gaps: the result keeps copyOrder's order.
  testing::makeSourceDb(t.file("some.db"), {"surfaces", "projects", "knowledge", "not_known"});
  sql::SqliteDb some = openSourceRO(t.file("some.db"));
  // Rows follow the creation order (surfaces 0, projects 1, knowledge 2), while the result follows
  // copyOrder(). not_known, created with 3 rows, is left out because copyOrder() does not list it.
  EXPECT_EQ(sqliteTableCounts(some), (Counts{{"projects", 1}, {"knowledge", 2}, {"surfaces", 0}}));
}

TEST(SqliteTableCounts, OtherErrorStopsWithTableName) {
  TempDir t;
  // A view that fails when it is read: the count cannot be taken.
  testing::execOn(t.file("bad.db"),
                  "CREATE TABLE projects(id INTEGER PRIMARY KEY);"
                  "INSERT INTO projects VALUES(1);"
                  "CREATE VIEW users AS SELECT id FROM projects WHERE abs(-9223372036854775807-1) > 0;");
  sql::SqliteDb db = openSourceRO(t.file("bad.db"));
  // -9223372036854775807-1 is the smallest 64-bit integer and has no positive counterpart, so
  // SQLite's abs() raises an overflow. Only absence may drop a table from the counts; here
  // projects can be counted, and the failure on users still ends the whole call.
  EXPECT_EQ(messageOf([&] { sqliteTableCounts(db); }), "count users: integer overflow");
}

TEST(SqliteHasTable, OnlyTablesOfExactlyThatName) {
  TempDir t;
  testing::execOn(t.file("kinds.db"),
                  "CREATE TABLE users(id INTEGER PRIMARY KEY, body TEXT);"
                  "CREATE VIEW projects AS SELECT * FROM users;"
                  "CREATE INDEX profiles ON users(body);"
                  "CREATE TRIGGER settings AFTER INSERT ON users BEGIN SELECT 1; END;"
                  "CREATE VIRTUAL TABLE knowledge USING fts5(body);");
  sql::SqliteDb db = openSourceRO(t.file("kinds.db"));
  // An fts5 table counts because SQLite records virtual tables as tables; views, indexes and
  // triggers do not. The match is exact even though SQLite itself ignores case in table names,
  // hence false for USERS. The name with a quote in it must be compared as plain text: as part of
  // the SQL it would make the condition true.
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"users", true},      {"knowledge", true}, {"projects", false}, {"profiles", false},
      {"settings", false},  {"USERS", false},    {"users ", false},   {"plugins", false},
      {"users' OR 1=1 --", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sqliteHasTable(db, c.name), c.want) << c.name;
}

TEST(SqliteHasTable, ReadErrorIsThrownNotTakenForAbsence) {
  TempDir t;
  testing::writeFile(t.file("notes.txt"), std::string(200, 'n'));
  // A handle on a file SQLite cannot read (openSourceRO would refuse it).
  sql::SqliteDb db = sql::SqliteDb::open(t.file("notes.txt"), sql::SqliteDb::Mode::ReadOnlyQueries);
  EXPECT_EQ(messageOf([&] { sqliteHasTable(db, "users"); }), "file is not a database");
}

TEST(FileSHA256, DigestAndByteCount) {
  TempDir t;
  std::string big;
  // Bytes run 0, 131, 11 and so on, repeating every 251. As 251 is odd, blocks of a power-of-two
  // size start at different points of the pattern, so a block that is skipped, repeated or swapped
  // changes the digest. The largest product, 3145734 * 131, still fits in an int.
  for (int i = 0; i < (3 << 20) + 7; ++i) big.push_back(static_cast<char>(i * 131 % 251));
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"x", "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {big, sha256Hex(big)},  // spans several buffers and ends in a partial one
  };
  for (const auto& c : cases) {
    testing::writeFile(t.file("f"), c.content);
    FileDigest d = fileSHA256(t.file("f"));
    EXPECT_EQ(d.sha256, c.want);
    EXPECT_EQ(d.bytes, static_cast<int64_t>(c.content.size()));
  }
}

// A directory can be opened for reading and fails only at the first read, so the two cases reach
// different steps, and the prefix "open" or "read" tells which one failed.
TEST(FileSHA256, ErrorsNameThePath) {
  TempDir t;
  ::mkdir(t.file("d").c_str(), 0755);
  EXPECT_EQ(messageOf([&] { fileSHA256(t.file("none")); }), "open " + t.file("none") + ": No such file or directory");
  EXPECT_EQ(messageOf([&] { fileSHA256(t.file("d")); }), "read " + t.file("d") + ": Is a directory");
}

}  // namespace
}  // namespace ferrowain

namespace ferrowain {
namespace {

// A reader closed while the snapshot's first handle still reads leaves its
// descriptor with SQLite, which the next reader takes over: that reader is
// of the checked file all the same, and a path swapped to another file is
// still refused.
TEST(OpenSnapshotReader, AgainAfterAnotherReaderClosed) {
  TempDir t;
  testing::makeSourceDb(t.file("a.db"), {"users"});
  testing::makeSourceDb(t.file("b.db"), {"users", "projects"});
  std::string link = t.file("snap.db");
  ASSERT_EQ(::symlink(t.file("a.db").c_str(), link.c_str()), 0);
  // Stays in scope to the end of the test, so its handle is still open whenever a reader below
  // opens or closes.
  FrozenSnapshot snap = openFrozenSnapshot(link);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Closed at the end of each round, so rounds 1 and 2 open after an earlier reader has gone,
    // the situation under test.
    sql::SqliteDb reader = openSnapshotReader(link, snap.checked);
    EXPECT_EQ(sqliteTableCounts(reader).size(), 1u);
  }
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink(t.file("b.db").c_str(), link.c_str()), 0);
  // snap.checked still describes a.db, while the link now leads to b.db. The refusal must hold
  // even though readers on the same path succeeded before.
  EXPECT_EQ(messageOf([&] { openSnapshotReader(link, snap.checked); }),
            "source " + link + ": 打开的不是检查过的文件（路径在检查后被替换）");
}

}  // namespace
}  // namespace ferrowain
