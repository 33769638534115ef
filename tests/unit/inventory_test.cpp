/*
 * Checks the inventory report against real SQLite files built in a temporary directory. Tests
 * create a source database, pass its path to reportOf and read the returned Json. Expected hashes
 * come from fileSHA256 on the same path, so they hold whatever bytes SQLite wrote. The WAL tests
 * also look at the files on disk afterwards, because taking an inventory must not alter the
 * source. Failures are matched by their complete message, which also shows which check stopped the
 * report.
 */
#include "ferrowain/inventory.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "common/digest.h"
#include "common/error.h"
#include "support/error_of.h"
#include "support/temp_dir.h"
#include "unit/source_fixtures.h"

namespace ferrowain {
namespace {

using testing::TempDir;

using testing::messageOf;

// The connection is local to this call, so checks the caller makes on the files afterwards see
// them once it is gone. With artifacts left empty, the report has no "artifacts" key.
Json reportOf(const std::string& path, const std::string& artifacts = "") {
  sql::SqliteDb db = openSourceRO(path);
  return inventoryReport(db, path, artifacts);
}

TEST(InventoryReport, HealthyDatabaseWithAllTables) {
  TempDir t;
  std::string path = t.file("full.db");
  testing::makeFullSourceDb(path);
  Json r = reportOf(path);
  FileDigest d = fileSHA256(path);
  EXPECT_EQ(r.at("command").text(), "inventory");
  EXPECT_EQ(r.at("source").text(), path);
  EXPECT_EQ(r.at("source_sha256").text(), d.sha256);
  EXPECT_EQ(r.at("source_bytes").integer(), d.bytes);
  EXPECT_EQ(r.at("source_schema_version").integer(), 3);
  EXPECT_EQ(r.at("journal_mode").text(), "delete");
  EXPECT_EQ(r.at("integrity").text(), "ok");
  EXPECT_FALSE(r.has("artifacts"));
  const Json& counts = r.at("table_counts");
  ASSERT_EQ(counts.members().size(), 39u);
  // The fixture gives the table at position i exactly i rows, so a count filed under the wrong
  // table cannot pass.
  for (std::size_t i = 0; i < copyOrder().size(); ++i)
    EXPECT_EQ(counts.at(copyOrder()[i]).integer(), static_cast<int64_t>(i)) << copyOrder()[i];
  std::string at = r.at("generated_at").text();
  EXPECT_EQ(at.back(), 'Z');
  // The nine keys read above are the whole report; adding one to it means extending this test.
  EXPECT_EQ(r.members().size(), 9u);
}

TEST(InventoryReport, SomeTablesAndEmptyVersionTable) {
  TempDir t;
  std::string path = t.file("some.db");
  // The empty last argument leaves the version table without rows, which must read as version 0
  // and not as a failure. Tables the file lacks are left out of the counts instead of shown as
  // zero.
  testing::makeSourceDb(path, {"users", "projects"}, {});
  Json r = reportOf(path);
  EXPECT_EQ(r.at("source_schema_version").integer(), 0);
  EXPECT_EQ(toCompactJson(r.at("table_counts")), R"({"projects":1,"users":0})");
}

TEST(InventoryReport, RepeatedWithoutChangeDiffersOnlyInTime) {
  TempDir t;
  std::string path = t.file("db");
  testing::makeSourceDb(path, {"users", "events"});
  Json a = reportOf(path);
  Json b = reportOf(path);
  for (const auto& [key, value] : a.members()) {
    if (key != "generated_at") {
      EXPECT_EQ(toCompactJson(value), toCompactJson(b.at(key))) << key;
    }
  }
}

// A WAL database left by a writer that died: its log still holds committed
// pages. The report counts them, hashes the main file only, and leaves both
// files exactly as they were, so a second inventory agrees with the first.
TEST(InventoryReport, WalDatabaseHashesMainFileAndChangesNothing) {
  TempDir t;
  std::string path = t.file("live.db");
  testing::makeSourceDb(path, {"users"});
  // The writer runs in a child process so that it can die with the database open. A normal last
  // close would checkpoint the log and delete it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sql::SqliteDb db = sql::SqliteDb::open(path, sql::SqliteDb::Mode::Create);
    // With automatic checkpoints off, the three inserted rows stay in the log and are not moved to
    // the main file.
    db.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
            "INSERT INTO users(body) VALUES('a'),('b'),('c');");
    ::kill(::getpid(), SIGKILL);  // no close, no checkpoint
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that ended in another way might have closed the database, leaving no log to test.
  ASSERT_TRUE(WIFSIGNALED(status));
  // Both hashes are taken after the writer is dead and before the first report opens the file.
  std::string mainBefore = fileSHA256(path).sha256;
  std::string walBefore = fileSHA256(path + "-wal").sha256;
  ASSERT_GT(fileSHA256(path + "-wal").bytes, 0);

  Json first = reportOf(path);
  EXPECT_EQ(first.at("journal_mode").text(), "wal");
  EXPECT_EQ(first.at("source_sha256").text(), mainBefore);
  // These rows are in the log alone, so the count covers data that source_sha256 does not.
  EXPECT_EQ(first.at("table_counts").at("users").integer(), 3);
  EXPECT_EQ(fileSHA256(path).sha256, mainBefore);
  EXPECT_EQ(fileSHA256(path + "-wal").sha256, walBefore);
  Json second = reportOf(path);
  EXPECT_EQ(second.at("source_sha256").text(), mainBefore);
}

TEST(InventoryReport, CleanWalDatabaseLeavesNoCompanionFiles) {
  TempDir t;
  std::string path = t.file("clean.db");
  testing::makeSourceDb(path, {"users"});
  // WAL mode is recorded in the database file itself, so it outlasts this connection, while the
  // log goes with a clean close.
  testing::execOn(path, "PRAGMA journal_mode=WAL");
  ASSERT_FALSE(testing::pathExists(path + "-wal"));
  EXPECT_EQ(reportOf(path).at("journal_mode").text(), "wal");
  EXPECT_FALSE(testing::pathExists(path + "-wal"));
  EXPECT_FALSE(testing::pathExists(path + "-shm"));
}

TEST(InventoryReport, WithArtifacts) {
  TempDir t;
  std::string path = t.file("db");
  testing::makeSourceDb(path, {"users"});
  ::mkdir(t.file("art").c_str(), 0755);
  Json r = reportOf(path, t.file("art"));
  EXPECT_EQ(r.at("artifacts").at("file_count").integer(), 0);
  EXPECT_EQ(r.at("artifacts").at("dir").text(), t.file("art"));
  // The path appears twice: once from the context put in front, once from the lstat error itself.
  EXPECT_EQ(messageOf([&] { reportOf(path, t.file("none")); }),
            cat("artifacts ", t.file("none"), ": lstat ", t.file("none"), ": No such file or directory"));
}

TEST(InventoryReport, FailuresInOrder) {
  TempDir t;
  // This file has a users table but no schema_migrations, and the missing version table is what
  // gets reported.
  testing::execOn(t.file("foreign.db"), "CREATE TABLE users(id INTEGER PRIMARY KEY)");
  EXPECT_EQ(messageOf([&] { reportOf(t.file("foreign.db")); }),
            "源库缺 schema_migrations（不是本工具管理的库）：no such table: schema_migrations");

  // An index whose recorded definition no longer matches its entries.
  std::string damaged = t.file("damaged.db");
  testing::makeSourceDb(damaged, {"users"});
  // The index was filled from column a, with keys 1 and 2, then its stored definition is switched
  // to column b. The integrity check therefore looks for key 10 for row 1 and does not find it.
  testing::execOn(damaged,
                  "CREATE TABLE t(a INTEGER, b INTEGER); CREATE INDEX t_a ON t(a);"
                  "INSERT INTO t VALUES(1, 10), (2, 20);"
                  "PRAGMA writable_schema=ON;"
                  "UPDATE sqlite_master SET sql='CREATE INDEX t_a ON t(b)' WHERE name='t_a';");
  EXPECT_EQ(messageOf([&] { reportOf(damaged); }),
            "integrity_check: <nil> (\"row 1 missing from index t_a\")");

  // A table of copyOrder that cannot be counted, checked after integrity.
  std::string badView = t.file("view.db");
  testing::makeSourceDb(badView, {"projects"});
  // The smallest 64-bit integer has no positive counterpart, so abs overflows. That happens only
  // when the view is queried: creating it succeeds, and the integrity check passes before the
  // count fails.
  testing::execOn(badView, "CREATE VIEW users AS SELECT id FROM projects WHERE abs(-9223372036854775807-1) > 0");
  EXPECT_EQ(messageOf([&] { reportOf(badView); }), "count users: integer overflow");
}

}  // namespace
}  // namespace ferrowain
