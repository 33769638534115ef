// ferrowain-sample run as a subprocess: its usage rules, its refusal to
// overwrite, and the database it writes (schema, consistency, content
// that exercises the copy, determinism).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>

#include <memory>
#include <set>

#include "common/digest.h"
#include "common/error.h"
#include "source/source.h"
#include "sql/sqlite.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::ProcessResult;
using testing::runProcess;

// Takes args by value because the program's own path has to go in front of them, as the first word
// of the command line. Callers pass only the flags and get back exit status, standard output and
// standard error together.
ProcessResult sample(std::vector<std::string> args) {
  args.insert(args.begin(), FERROWAIN_SAMPLE_BIN);
  return runProcess(args);
}

// Flattens a result so that a whole query can be compared with one list of strings: columns are
// joined with "|" and NULL is spelled "<null>", which keeps it apart from an empty text. A row
// holding 25, 1 and 25 becomes "25|1|25". A query without result rows gives an empty vector.
std::vector<std::string> rows(sql::SqliteDb& db, const std::string& query) {
  std::vector<std::string> out;
  sql::SqliteStmt st = db.prepare(query);
  while (st.step()) {
    std::string row;
    for (int i = 0; i < st.columnCount(); ++i) {
      if (i) row += "|";
      row += st.columnIsNull(i) ? "<null>" : std::string(st.columnText(i));
    }
    out.push_back(row);
  }
  return out;
}

// Sorted, because readdir promises no order and the callers compare with fixed lists. Only "." and
// ".." are dropped, so hidden leftovers would show up too. The directory must exist; the handle is
// closed on every way out of the function.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  while (dirent* e = readdir(d.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SampleUsage, BadUsageExitsTwo) {
  // "x.db" is a placeholder in args and message alike; the loop below puts a path in the temporary
  // directory in its place.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The scale cases sit just outside the accepted range 1 to 10000 at both ends, and "2x" has a
  // valid number in front of a stray letter. 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit integer can hold, so a seed parser that wraps around would take it for 0.
  const std::vector<Case> cases = {
      {{}, "--out is required"},
      {{"--scale", "2"}, "--out is required"},
      {{"--out"}, "flag needs a value: --out"},
      {{"--out", ""}, "--out must name a file"},
      {{"--out", "x.db", "--scale", "0"}, "--scale must be an integer from 1 to 10000"},
      {{"--out", "x.db", "--scale", "10001"}, "--scale must be an integer from 1 to 10000"},
      {{"--out", "x.db", "--scale", "2x"}, "--scale must be an integer from 1 to 10000"},
      {{"--out", "x.db", "--scale=-1"}, "--scale must be an integer from 1 to 10000"},
      {{"--out", "x.db", "--seed", "-1"}, "--seed must be a non-negative integer"},
      {{"--out", "x.db", "--seed", "18446744073709551616"}, "--seed must be a non-negative integer"},
      {{"--out", "x.db", "--size", "3"}, "unknown flag --size"},
      {{"x.db"}, "unexpected argument x.db"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Only an argument that is exactly the placeholder is replaced. With the real path inside the
    // temporary directory, a file created by mistake lands where the check after the loop sees it.
    for (auto& a : args)
      if (a == "x.db") a = dir.file("x.db");
    ProcessResult r = sample(args);
    std::string shown = c.message;
    // Needed for the message that quotes the argument back, "unexpected argument x.db"; messages
    // without the placeholder stay as they are.
    if (auto at = shown.find("x.db"); at != std::string::npos) shown.replace(at, 4, dir.file("x.db"));
    SCOPED_TRACE(shown);
    EXPECT_EQ(r.status, 2);
    // The first line must match exactly; the usage text is searched for separately in the whole of
    // standard error.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "ferrowain-sample: " + shown);
    EXPECT_NE(r.err.find("usage: ferrowain-sample --out PATH [--scale N] [--seed S]"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  // All cases share one directory, so this single check covers each of them: a rejected command
  // line must not create its output file.
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(SampleUsage, HelpGoesToStandardOutput) {
  ProcessResult r = sample({"--help"});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the very start, so this asks whether the output begins
  // with the usage line and leaves room for more help after it.
  EXPECT_EQ(r.out.rfind("usage: ferrowain-sample --out PATH [--scale N] [--seed S]\n", 0), 0u);
  EXPECT_EQ(r.err, "");
}

TEST(SampleOutput, RefusesAnExistingFileAndLeavesItAlone) {
  testing::TempDir dir;
  std::string out = dir.file("taken.db");
  testing::writeFile(out, "precious");
  ProcessResult r = sample({"--out", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ferrowain-sample: " + out + ": already exists; refusing to overwrite it\n");
  EXPECT_EQ(testing::readFile(out), "precious");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken.db"});
  // A dangling link counts as existing too: writing through it would create its target.
  std::string link = dir.file("link.db");
  ASSERT_EQ(::symlink(dir.file("nowhere.db").c_str(), link.c_str()), 0);
  EXPECT_EQ(sample({"--out", link}).status, 1);
  // Both names are still there and "nowhere.db" is not: the refused run neither replaced the link
  // nor created the file it points to.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link.db", "taken.db"}));
}

TEST(SampleOutput, FailureLeavesNothingBehind) {
  testing::TempDir dir;
  // The parent directories do not exist. The empty listing at the end shows that the program does
  // not create them on the way to failing, either.
  ProcessResult r = sample({"--out", dir.file("missing/dir/s.db")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("ferrowain-sample: ", 0), 0u);
  // The first newline is also the last character, so the error is exactly one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(SampleOutput, SameSeedSameFileOtherSeedOtherFile) {
  testing::TempDir dir;
  ASSERT_EQ(sample({"--out", dir.file("a.db"), "--seed", "7"}).status, 0);
  // The same request in another spelling: values joined with "=", a single dash before seed, and
  // scale 1 written out. Equal digests therefore also show that leaving out --scale means 1.
  ASSERT_EQ(sample({"--out=" + dir.file("b.db"), "-seed=7", "--scale", "1"}).status, 0);
  ASSERT_EQ(sample({"--out", dir.file("c.db"), "--seed", "8"}).status, 0);
  EXPECT_EQ(fileSHA256(dir.file("a.db")).sha256, fileSHA256(dir.file("b.db")).sha256);
  // Guards against a seed that is accepted but has no influence on the content.
  EXPECT_NE(fileSHA256(dir.file("a.db")).sha256, fileSHA256(dir.file("c.db")).sha256);
  // Only the three databases: no journals or temporary files stay.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a.db", "b.db", "c.db"}));
}

// One database at scale 1, built once for the content checks.
class SampleContent : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The result is only stored here; SetUp judges it
  // for each test.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    result_ = new ProcessResult(sample({"--out", dir_->file("sample.db")}));
  }
  static void TearDownTestSuite() {
    delete result_;
    delete dir_;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so no test queries a database
    // that was never opened. The program's own error text is shown as the reason.
    ASSERT_EQ(result_->status, 0) << result_->err;
    db_ = sql::SqliteDb::open(dir_->file("sample.db"), sql::SqliteDb::Mode::ReadOnlyQueries);
  }
  int64_t count(const std::string& query) { return db_.queryInt(query); }

  // Static because googletest makes a new fixture object for each test, while the directory and
  // the process result must outlive them all. db_ belongs to one test and is closed with its
  // fixture, before TearDownTestSuite deletes the directory.
  static testing::TempDir* dir_;
  static ProcessResult* result_;
  sql::SqliteDb db_;
};

testing::TempDir* SampleContent::dir_ = nullptr;
ProcessResult* SampleContent::result_ = nullptr;

TEST_F(SampleContent, ReportsWhatItWrote) {
  struct stat st {};
  ASSERT_EQ(::stat(dir_->file("sample.db").c_str(), &st), 0);
  int64_t total = 0;
  // Counts the rows again from the file itself, leaving out SQLite's own tables, the full-text
  // table with the helper tables that share its prefix, and the migration log. The reported total
  // must leave out the same ones.
  for (const auto& t : rows(db_, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                 "AND name NOT LIKE 'knowledge_fts%' AND name <> 'schema_migrations'"))
    total += count("SELECT COUNT(*) FROM \"" + t + "\"");
  // The table count is fixed in the expected text, so a schema change that adds or drops a counted
  // table has to change 42 here.
  EXPECT_EQ(result_->out, cat("ferrowain-sample: wrote ", dir_->file("sample.db"), ": ", total, " rows in 42 tables, ",
                              static_cast<int64_t>(st.st_size), " bytes\n"));
  // Scale 1 is about ten thousand rows.
  EXPECT_GT(total, 8000);
  EXPECT_LT(total, 12000);
  EXPECT_EQ(result_->err, "");
}

TEST_F(SampleContent, SchemaIsAtTheNewestVersion) {
  // Lowest 1, highest 25 and 25 rows: with distinct versions, no migration in between is missing.
  EXPECT_EQ(rows(db_, "SELECT COUNT(*), MIN(version), MAX(version) FROM schema_migrations"),
            std::vector<std::string>{"25|1|25"});
  EXPECT_EQ(rows(db_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(rows(db_, "PRAGMA foreign_key_check").empty());
  // WAL mode is recorded in the database file and would be reported here.
  EXPECT_EQ(rows(db_, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  // The full-text index was fed by the triggers and agrees with its table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_fts"), count("SELECT COUNT(*) FROM knowledge"));
  // The full-text check is issued as an INSERT, which the read-only connection cannot run, hence a
  // second, writable one. The command adds no row, so the shared file stays fit for the other
  // tests.
  sql::SqliteDb rw = sql::SqliteDb::open(dir_->file("sample.db"), sql::SqliteDb::Mode::Create);
  rw.exec("INSERT INTO knowledge_fts(knowledge_fts) VALUES('integrity-check')");
}

TEST_F(SampleContent, EveryTableHoldsRows) {
  for (const auto& t : copyOrder()) EXPECT_GT(count("SELECT COUNT(*) FROM \"" + t + "\""), 0) << t;
  // The three tables a migration leaves empty hold rows too, so that can be seen.
  for (const char* t : {"admission_leases", "conversation_executions", "run_commands"})
    EXPECT_GT(count(cat("SELECT COUNT(*) FROM ", t)), 0) << t;
}

TEST_F(SampleContent, OwnersAreUsersLocalOrEmpty) {
  int checked = 0;
  for (const auto& t : rows(db_, "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'users' "
                                 "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'knowledge_fts%'")) {
    // An empty answer means that the table has no owner column, so there is nothing to check.
    if (rows(db_, "SELECT 1 FROM pragma_table_info('" + t + "') WHERE name = 'owner'").empty()) continue;
    ++checked;
    EXPECT_EQ(count("SELECT COUNT(*) FROM \"" + t + "\" WHERE owner NOT IN ('', 'local') "
                    "AND owner NOT IN (SELECT owner FROM users)"), 0) << t;
  }
  // Also keeps the loop from passing without having looked at anything, should the table query or
  // the column test stop matching.
  EXPECT_EQ(checked, 31);  // every table with an owner column besides users
  // All three kinds occur where the schema allows them.
  EXPECT_GT(count("SELECT COUNT(*) FROM projects WHERE owner = 'local'"), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM knowledge_vectors WHERE owner = ''"), 0);
}

TEST_F(SampleContent, ConversationNumberingAndRequestIds) {
  // Events and messages count 1..n within each conversation.
  for (const char* t : {"events", "messages"})
    EXPECT_EQ(count(cat("SELECT COUNT(*) FROM (SELECT conversation_id, MIN(seq) lo, MAX(seq) hi, COUNT(*) n FROM ", t,
                        " GROUP BY conversation_id) WHERE lo <> 1 OR hi <> n")), 0) << t;
  EXPECT_GT(count("SELECT COUNT(*) FROM messages WHERE request_id <> ''"), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM messages WHERE request_id = ''"), 0);
  // Runs, messages, events and cards name runs and conversations that exist.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs r WHERE NOT EXISTS (SELECT 1 FROM conversations c WHERE c.id = r.conversation_id "
                  "AND c.project_id = r.project_id)"), 0);
  // An empty run_id marks a message without a run and is exempt. For the others it is not enough
  // that the run exists: it must belong to the same conversation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages m WHERE run_id <> '' AND NOT EXISTS "
                  "(SELECT 1 FROM runs r WHERE r.id = m.run_id AND r.conversation_id = m.conversation_id)"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hitl_cards h WHERE NOT EXISTS (SELECT 1 FROM runs r WHERE r.id = h.run_id)"), 0);
  // latest_revision repeats what surface_revisions already says, so the two must agree.
  EXPECT_EQ(count("SELECT COUNT(*) FROM surfaces s WHERE latest_revision <> "
                  "(SELECT MAX(revision) FROM surface_revisions r WHERE r.surface_id = s.surface_id)"), 0);
}

TEST_F(SampleContent, FlagsAreZeroOrOne) {
  const std::vector<std::pair<std::string, std::string>> flags = {
      {"conversations", "pinned"}, {"conversations", "archived"}, {"conversations", "allow_cross_read"},
      {"conversations", "cross_private"}, {"users", "must_change_password"}, {"users", "is_admin"}};
  for (const auto& [t, c] : flags) {
    SCOPED_TRACE(t + "." + c);
    // Exactly two rows means that both values occur and nothing else does: a NULL, a 2 or a '1'
    // stored as text would add a row. Sorting by the second column puts 0 before 1.
    EXPECT_EQ(rows(db_, cat("SELECT DISTINCT typeof(", c, "), ", c, " FROM ", t, " ORDER BY 2")),
              (std::vector<std::string>{"integer|0", "integer|1"}));
  }
}

TEST_F(SampleContent, IntegersFitThirtyTwoBitsWhereTheTargetIsInteger) {
  int columns = 0;
  for (const auto& t : rows(db_, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                 "AND name NOT LIKE 'knowledge_fts%' AND name <> 'schema_migrations'")) {
    for (const auto& c : rows(db_, "SELECT name FROM pragma_table_info('" + t + "') WHERE type = 'INTEGER'")) {
      if (t == "events" && c == "seq") continue;  // BIGINT on the target
      ++columns;
      // SQLite's declared type does not bind the stored value, and its integers reach 64 bits, so
      // type and range are tested value by value. A NULL counts as a violation too, since its
      // typeof is 'null'.
      EXPECT_EQ(count(cat("SELECT COUNT(*) FROM \"", t, "\" WHERE typeof(\"", c, "\") <> 'integer' OR \"", c,
                          "\" NOT BETWEEN -2147483648 AND 2147483647")), 0) << t << "." << c;
    }
  }
  EXPECT_EQ(columns, 41);  // every INTEGER column of the schema but events.seq
  // Large values that still fit occur.
  EXPECT_GT(count("SELECT MAX(size) FROM artifacts"), 100000000);
}

TEST_F(SampleContent, AuditIdsHaveGaps) {
  for (const char* t : {"command_audit", "audit_events"}) {
    SCOPED_TRACE(t);
    // With ids 1, 2 and 4 the highest id is 4 and the count 3, a difference of 1. A copy that
    // numbered the rows afresh would lose that gap.
    EXPECT_GT(count(cat("SELECT MAX(id) - COUNT(*) FROM ", t)), 0);
    // sqlite_sequence remembers the highest id handed out, so the next insert continues right
    // after the last row.
    EXPECT_EQ(count(cat("SELECT seq FROM sqlite_sequence WHERE name = '", t, "'")), count(cat("SELECT MAX(id) FROM ", t)));
  }
  // The owner of an audited command is the actor of its payload.
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_audit WHERE owner <> COALESCE(json_extract(payload, '$.actor'), '')"), 0);
}

TEST_F(SampleContent, VectorsAndConfidences) {
  // Four bytes per dimension: dim 8 needs a blob of 32 bytes and dim 64 one of 256. The rows with
  // dim 0 must hold an empty blob, not NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_vectors WHERE typeof(vec) <> 'blob' OR length(vec) <> 4 * dim"), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM knowledge_vectors WHERE dim = 0"), 0);
  EXPECT_EQ(rows(db_, "SELECT MIN(dim), MAX(dim) FROM knowledge_vectors WHERE dim > 0"), std::vector<std::string>{"8|64"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries WHERE typeof(confidence) <> 'real'"), 0);
  // 2.0 could turn into an integer on the way, and 1e-7 tends to be printed with an exponent; both
  // must stay the same number.
  EXPECT_GT(count("SELECT COUNT(*) FROM memory_entries WHERE confidence = 2.0"), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM memory_entries WHERE confidence = 1e-7"), 0);
}

TEST_F(SampleContent, TextsThatACopyCouldMangle) {
  struct Probe {
    const char* what;
    const char* where;
  };
  // Markup characters, quotes and newlines are what encoders and text formats escape. The Chinese
  // characters take three bytes each in UTF-8 and the emoji four.
  const std::vector<Probe> probes = {
      {"less-than", "instr(chunk, '<') > 0"},
      {"ampersand", "instr(chunk, '&') > 0"},
      {"double quote", "instr(chunk, '\"') > 0"},
      {"newline", "instr(chunk, char(10)) > 0"},
      {"Chinese", "instr(chunk, '数据库') > 0"},
      {"outside the BMP", "instr(chunk, '🚀') > 0"},
  };
  for (const auto& p : probes) EXPECT_GT(count(cat("SELECT COUNT(*) FROM knowledge WHERE ", p.where)), 0) << p.what;
  EXPECT_GT(count("SELECT COUNT(*) FROM messages WHERE json_valid(parts) AND instr(parts, '<') > 0"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE NOT json_valid(parts)"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE payload IS NOT NULL AND NOT json_valid(payload)"), 0);
  // NULLs where the columns allow them.
  for (const char* q : {"SELECT COUNT(*) FROM runs WHERE ended_at IS NULL", "SELECT COUNT(*) FROM runs WHERE error IS NULL",
                        "SELECT COUNT(*) FROM events WHERE payload IS NULL",
                        "SELECT COUNT(*) FROM hitl_cards WHERE resolution IS NULL",
                        "SELECT COUNT(*) FROM api_keys WHERE last_used_at IS NULL",
                        "SELECT COUNT(*) FROM recovery_holds WHERE released_at IS NULL"})
    EXPECT_GT(count(q), 0) << q;
}

TEST_F(SampleContent, KeysWhoseByteOrderIsNotALanguageOrder) {
  // Byte by byte: 'A' (0x41) comes before 'a' (0x61). After a shared 'a' follow space (0x20), '-'
  // (0x2D), 'B' (0x42), '_' (0x5F) and 'b' (0x62). 'ä' starts with 0xC3 and comes last. A
  // language's collation would order these differently, so a comparison relying on it would pair
  // the wrong rows.
  EXPECT_EQ(rows(db_, "SELECT id FROM plugins WHERE id IN ('a-b', 'aB', 'a_c', 'ab', 'AB', 'a b', 'ä') ORDER BY id"),
            (std::vector<std::string>{"AB", "a b", "a-b", "aB", "a_c", "ab", "ä"}));
  EXPECT_GT(count("SELECT COUNT(*) FROM users WHERE owner IN ('a-b', 'aB')"), 1);
  // More than 3 asks for at least as many rows as there are names in the list, like the more than
  // 1 for the two owners above.
  EXPECT_GT(count("SELECT COUNT(*) FROM settings WHERE scope IN ('a-b', 'aB', 'a_c', 'ab')"), 3);
}

}  // namespace
}  // namespace ferrowain
