/*
 * Runs the built command-line program as a child process and checks its inventory report byte for
 * byte, along with exit status, standard output and standard error. Each test builds small SQLite
 * sources in its own temporary directory, so runs share no state. For the full comparisons,
 * expectedReport composes the wanted JSON from the source file itself and withoutTime masks the
 * timestamp in the actual output. The failing runs must give status 1 and an exact error line, and
 * the last test covers a standard output that cannot be written.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "common/digest.h"
#include "common/error.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "unit/source_fixtures.h"

namespace ferrowain {
namespace {

using testing::runFerrowain;
using testing::TempDir;

// Replaces the one value that changes from run to run, after checking its form.
std::string withoutTime(const std::string& report) {
  // A time of any other form, such as one with a numeric offset instead of Z, does not match. It
  // then stays in the text and makes the caller's comparison fail.
  static const std::regex at(R"re("generated_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z")re");
  return std::regex_replace(report, at, "\"generated_at\": \"T\"");
}

// The artifacts text goes in ahead of "command", so a caller must pass it with its own indentation
// and trailing comma and newline. Left empty, it leaves no gap.
std::string expectedReport(const std::string& source, const std::string& tableCounts,
                           const std::string& artifacts = "") {
  // Size and digest are read from disk at the time of this call, so the source must not change
  // between the run and the comparison.
  FileDigest d = fileSHA256(source);
  return cat("{\n", artifacts,
             "  \"command\": \"inventory\",\n"
             "  \"generated_at\": \"T\",\n"
             "  \"integrity\": \"ok\",\n"
             "  \"journal_mode\": \"delete\",\n"
             "  \"source\": \"", source, "\",\n"
             "  \"source_bytes\": ", d.bytes, ",\n"
             "  \"source_schema_version\": 3,\n"
             "  \"source_sha256\": \"", d.sha256, "\",\n"
             "  \"table_counts\": ", tableCounts, "\n"
             "}\n");
}

TEST(InventoryCli, ReportOnStandardOutput) {
  TempDir t;
  testing::makeSourceDb(t.file("a&b.db"), {"users", "projects"});
  // The source text is reported as typed, relative and with its ampersand escaped.
  auto r = runFerrowain({"inventory", "--source", "a&b.db"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string want = expectedReport(t.file("a&b.db"), "{\n    \"projects\": 1,\n    \"users\": 0\n  }");
  std::string from = cat("\"source\": \"", t.file("a&b.db"), "\"");
  // Only the source text differs from what expectedReport wrote: it needs the full path to digest
  // the file, while the report repeats the argument as typed.
  want.replace(want.find(from), from.size(), "\"source\": \"a\\u0026b.db\"");
  EXPECT_EQ(withoutTime(r.out), want);
}

TEST(InventoryCli, ReportWithArtifactsIntoFileInNewDirectory) {
  TempDir t;
  std::string db = t.file("src.db");
  testing::makeSourceDb(db, {"users"});
  ::mkdir(t.file("art").c_str(), 0755);
  // Neither reports nor reports/2026 exists yet, so the run has to create both levels.
  std::string out = t.file("reports/2026/before.json");
  auto r = runFerrowain({"inventory", "--out", out, "--artifacts", t.file("art"), "--source", db});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // With no files in the directory, the list is null rather than [], and a manifest digest is
  // still reported.
  std::string artifacts = cat("  \"artifacts\": {\n"
                              "    \"dir\": \"", t.file("art"), "\",\n"
                              "    \"file_count\": 0,\n"
                              "    \"files\": null,\n"
                              "    \"manifest_sha256\": \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\n"
                              "  },\n");
  EXPECT_EQ(withoutTime(testing::readFile(out)), expectedReport(db, "{\n    \"users\": 0\n  }", artifacts));
}

TEST(InventoryCli, OutWithoutDirectoryPartIsWrittenInCurrentDirectory) {
  TempDir t;
  testing::makeSourceDb(t.file("src.db"), {"users"});
  auto r = runFerrowain({"inventory", "--source", "src.db", "--out", "report.json"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(testing::readFile(t.file("report.json")).find("\"command\": \"inventory\""), std::string::npos);
}

TEST(InventoryCli, FailuresPrintOneLineAndNoReport) {
  TempDir t;
  std::string good = t.file("good.db");
  testing::makeSourceDb(good, {"users"});
  testing::writeFile(t.file("notes.txt"), std::string(300, 'n'));
  // A valid SQLite file that has a users table but no schema_migrations, so it opens and fails
  // only at that later check.
  testing::execOn(t.file("foreign.db"), "CREATE TABLE users(id INTEGER PRIMARY KEY)");
  ::mkdir(t.file("taken").c_str(), 0755);
  std::string damaged = t.file("damaged.db");
  testing::makeSourceDb(damaged, {"users"});
  // The index is filled from column a (keys 1 and 2), then its stored definition is switched to
  // column b. A later integrity check looks for row 1 under key 10 and reports it missing.
  testing::execOn(damaged,
                  "CREATE TABLE t(a INTEGER, b INTEGER); CREATE INDEX t_a ON t(a);"
                  "INSERT INTO t VALUES(1, 10), (2, 20);"
                  "PRAGMA writable_schema=ON;"
                  "UPDATE sqlite_master SET sql='CREATE INDEX t_a ON t(b)' WHERE name='t_a';");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"inventory"}, "--source 必填"},
      {{"inventory", "--source", "", "--out", t.file("r1.json")}, "--source 必填"},
      {{"inventory", "--source", t.file("none.db"), "--out", t.file("r2.json")},
       cat("source ", t.file("none.db"), ": stat ", t.file("none.db"), ": No such file or directory")},
      {{"inventory", "--source", t.file("taken")}, cat("source ", t.file("taken"), ": unable to open database file")},
      {{"inventory", "--source", t.file("notes.txt")}, cat("source ", t.file("notes.txt"), ": file is not a database")},
      {{"inventory", "--source", t.file("foreign.db")},
       "源库缺 schema_migrations（不是本工具管理的库）：no such table: schema_migrations"},
      {{"inventory", "--source", damaged, "--out", t.file("r3.json")},
       "integrity_check: <nil> (\"row 1 missing from index t_a\")"},
      {{"inventory", "--source", good, "--artifacts", t.file("none"), "--out", t.file("r4.json")},
       cat("artifacts ", t.file("none"), ": lstat ", t.file("none"), ": No such file or directory")},
      {{"inventory", "--source", good, "--out", t.file("taken")}, cat("open ", t.file("taken"), ": Is a directory")},
      {{"inventory", "--source", good, "--out", t.file("notes.txt/r.json")},
       cat("mkdir ", t.file("notes.txt"), ": Not a directory")},
  };
  for (const auto& c : cases) {
    auto r = runFerrowain(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, "ferrowain: " + c.err + "\n");
  }
  // none.db is listed because SQLite can create a missing file on opening; a mistyped source must
  // not leave an empty database behind.
  for (auto f : {"r1.json", "r2.json", "r3.json", "r4.json", "none.db"})
    EXPECT_FALSE(testing::pathExists(t.file(f))) << f;
}

}  // namespace
}  // namespace ferrowain

namespace ferrowain {
namespace {

// A report that cannot reach its reader is a failure, not a silent success.
TEST(OutputCli, FullStandardOutputIsAnError) {
  TempDir t;
  testing::makeSourceDb(t.file("live.db"), {"users"});
  struct Case {
    std::string command, err;
  } cases[] = {
      {"inventory --source live.db", "ferrowain: write /dev/stdout: No space left on device\n"},
      {"backup --source live.db --out s.db", "ferrowain: write /dev/stdout: No space left on device\n"},
  };
  for (const auto& c : cases) {
    // Writes to /dev/full fail with ENOSPC. The exec replaces the shell, so the status and error
    // text are the program's own.
    auto r = testing::runProcess({"/bin/sh", "-c", cat("exec ", FERROWAIN_BIN, " ", c.command, " >/dev/full")},
                                 t.path());
    EXPECT_EQ(r.status, 1) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
  }
}

}  // namespace
}  // namespace ferrowain
