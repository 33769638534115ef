// One table's migration and resume, the owner check and the final
// verification, on hand-made tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "checksum/chain.h"
#include "common/error.h"
#include "ferrowain/migrate/owner_check.h"
#include "ferrowain/migrate/table_migration.h"
#include "ferrowain/migrate/verification.h"
#include "migrate_test_support.h"
#include "source/source_scan.h"
#include "sql/pg_connection.h"
#include "support/error_of.h"
#include "destination/control_tables.h"
#include "destination/target_scan.h"

namespace ferrowain {
namespace {

using migrate::TableEntry;
using migrate::TableOutcome;
using testing::MigratePgTest;
using Names = std::vector<std::string>;

using testing::errorOf;

class TableMigrationTest : public MigratePgTest {
 protected:
  void SetUp() override {
    MigratePgTest::SetUp();
    if (IsSkipped()) return;
    target::ControlTables(pool()).create();
    db().exec("CREATE TABLE todos (conversation_id TEXT PRIMARY KEY, items TEXT NOT NULL, done BOOLEAN);"
              "CREATE TABLE command_audit (id SERIAL PRIMARY KEY, owner TEXT NOT NULL DEFAULT '', cmd TEXT)");
    src().exec("CREATE TABLE todos (conversation_id TEXT PRIMARY KEY, items TEXT, done INTEGER);"
               "INSERT INTO todos VALUES ('c2', '[]', 1), ('c1', '[1]', 0), ('c3', '[3]', NULL);"
               "CREATE TABLE command_audit (id INTEGER PRIMARY KEY AUTOINCREMENT, owner TEXT, cmd TEXT);"
               "INSERT INTO command_audit VALUES (1, '', 'a'), (5, 'local', 'b'), (9, '', 'c');");
  }
  TableEntry run(const std::string& table) { return migrate::migrateTable(pool(), src(), "m1", table); }
  // Joins the record into one string, for example "3|3|<checksum>|done|true". Concatenation spells
  // the boolean "true", where a plain select shows "t". A null finished_at would make the whole
  // string null.
  std::string stateRow(const std::string& table) {
    return db().scalar("SELECT source_count || '|' || target_count || '|' || checksum || '|' || state || '|' || "
                       "(finished_at LIKE '20%Z') FROM migration_table_state WHERE migration_id='m1' AND "
                       "table_name='" + table + "'");
  }
};

TEST_F(TableMigrationTest, FirstRunCopiesThenSecondConfirms) {
  TableEntry first = run("todos");
  // The expected checksum comes from a separate scan of the source, with the columns in
  // alphabetical order, then the key and the boolean columns.
  TableSum want = sourceScan(src(), "todos", {"conversation_id", "done", "items"}, {"conversation_id"}, {"done"});
  EXPECT_EQ(first.table, "todos");
  EXPECT_EQ(first.sourceCount, 3);
  EXPECT_EQ(first.targetCount, 3);
  EXPECT_EQ(first.checksum, want.checksum);
  EXPECT_EQ(first.state, TableOutcome::Copied);
  EXPECT_EQ(stateRow("todos"), "3|3|" + want.checksum + "|done|true");
  // The null done of c3 arrives as false, so c3 reads the same as a row that held 0.
  EXPECT_EQ(db().rows("SELECT conversation_id, done FROM todos ORDER BY 1"), (Names{"c1|f", "c2|t", "c3|f"}));

  std::string finished = db().scalar("SELECT finished_at FROM migration_table_state");
  db().exec("UPDATE migration_table_state SET target_count = 77");  // what the record says is reported
  TableEntry second = run("todos");
  EXPECT_EQ(second.state, TableOutcome::Confirmed);
  EXPECT_EQ(second.sourceCount, 3);
  EXPECT_EQ(second.targetCount, 77);
  EXPECT_EQ(second.checksum, want.checksum);
  // A confirming run leaves the record untouched, so finished_at still tells when the copy was
  // made.
  EXPECT_EQ(db().scalar("SELECT finished_at FROM migration_table_state"), finished);

  Json j = second.toJson();
  // The keys come out in alphabetical order, and Confirmed is written as "done(idempotent)", a
  // word that the record's own state column does not use.
  EXPECT_EQ(toCompactJson(j), "{\"checksum\":\"" + want.checksum +
                                  "\",\"source_count\":3,\"state\":\"done(idempotent)\",\"table\":\"todos\","
                                  "\"target_count\":77}");
}

// The second run compares the source with the record and never notices the emptied target. Finding
// lost rows is left to verifyTables.
TEST_F(TableMigrationTest, DoneTableIsNotReadOnTheTarget) {
  run("todos");
  db().exec("DELETE FROM todos");
  EXPECT_EQ(run("todos").state, TableOutcome::Confirmed);
}

// For a table marked done, the source is scanned again and must match the recorded count and
// checksum. Each pair in the message reads source first, record second, with checksums cut to 12
// characters; an empty one leaves just the ellipsis.
TEST_F(TableMigrationTest, RecordThatDiffersFromTheSource) {
  run("todos");
  std::string sum = db().scalar("SELECT checksum FROM migration_table_state");
  struct Case {
    std::string update, want;
  } cases[] = {
      {"checksum = 'deadbeefdeadbeef00'",
       "源与登记不符（疑似换快照）：count 3/3 checksum " + sum.substr(0, 12) + "…/deadbeefdead…"},
      {"source_count = 4, checksum = '" + sum + "'",
       "源与登记不符（疑似换快照）：count 3/4 checksum " + sum.substr(0, 12) + "…/" + sum.substr(0, 12) + "…"},
      {"source_count = 3, checksum = ''",
       "源与登记不符（疑似换快照）：count 3/3 checksum " + sum.substr(0, 12) + "…/…"},
  };
  // The updates build on one another in the same row. That is why the second case puts the real
  // checksum back and the third resets source_count to 3.
  for (const auto& c : cases) {
    db().exec("UPDATE migration_table_state SET " + c.update);
    EXPECT_EQ(errorOf([&] { run("todos"); }), c.want);
  }
}

TEST_F(TableMigrationTest, OtherStateWordCopiesAgain) {
  db().exec("INSERT INTO migration_table_state VALUES ('m1', 'todos', 0, 0, '', 'pending', NULL);"
            "INSERT INTO todos VALUES ('c1', '[1]', false)");
  // The target already holds c1 from an unfinished run. The copy skips it and adds c2 and c3, so
  // the count is 3, and the pending record is replaced by a done one.
  TableEntry e = run("todos");
  EXPECT_EQ(e.state, TableOutcome::Copied);
  EXPECT_EQ(e.targetCount, 3);
  EXPECT_EQ(db().scalar("SELECT state || source_count FROM migration_table_state"), "done3");
}

// Only the word "done" marks a table as done. Each record below carries the
// source's own count and checksum, so a table taken as done would be
// confirmed (done(idempotent)) and left empty in the target.
TEST_F(TableMigrationTest, OnlyDoneIsDone) {
  run("todos");
  for (const char* word : {"copying", "failed", "DONE", "done ", "done(idempotent)", "", "pending"}) {
    // The rows are deleted along with the change of state, so a table wrongly taken as done would
    // show 0 rows below instead of 3.
    db().exec(std::string("UPDATE migration_table_state SET state = '") + word + "'; DELETE FROM todos");
    TableEntry e = run("todos");
    EXPECT_EQ(e.state, TableOutcome::Copied) << word;
    EXPECT_EQ(db().scalar("SELECT count(*) FROM todos"), "3") << word;
    EXPECT_EQ(db().scalar("SELECT state FROM migration_table_state"), "done") << word;
  }
}

TEST_F(TableMigrationTest, ExtraTargetRowFailsTheCountEveryRun) {
  db().exec("INSERT INTO todos VALUES ('c9', 'extra', false)");
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The three source rows plus c9 make 4. The count is checked before the record is written, so
    // no record appears and the second attempt fails in the same way.
    EXPECT_EQ(errorOf([&] { run("todos"); }), "复制后计数不符：源=3 目标=4");
    EXPECT_EQ(db().scalar("SELECT count(*) FROM migration_table_state"), "0");
  }
  EXPECT_EQ(db().scalar("SELECT count(*) FROM todos"), "4");  // the copy itself was committed
}

TEST_F(TableMigrationTest, EmptySourceTable) {
  src().exec("DELETE FROM todos");
  TableEntry e = run("todos");
  EXPECT_EQ(e.sourceCount, 0);
  EXPECT_EQ(e.targetCount, 0);
  // With no rows the checksum is the empty string, and the table still counts as copied.
  EXPECT_EQ(e.checksum, "");
  EXPECT_EQ(e.state, TableOutcome::Copied);
}

TEST_F(TableMigrationTest, SourceOfAnOlderShape) {
  db().exec("ALTER TABLE todos ADD COLUMN model TEXT");
  // The target's columns decide what is read from the source, so a column that only the target has
  // fails in SQLite before any row is written.
  EXPECT_EQ(errorOf([&] { run("todos"); }), "no such column: model");
  EXPECT_EQ(db().scalar("SELECT count(*) FROM todos"), "0");
}

TEST_F(TableMigrationTest, MissingTargetTable) {
  // The source has no plans table either, yet the message is about the target: the target's shape
  // is looked up first.
  EXPECT_EQ(errorOf([&] { run("plans"); }), "目标缺表 plans（迁移器未建？）");
}

TEST_F(TableMigrationTest, SequencesAdvancedAfterTheCopy) {
  EXPECT_EQ(run("command_audit").state, TableOutcome::Copied);
  // Rows copied with explicit ids do not move a SERIAL sequence. If it were not advanced past the
  // highest id, 9, this insert would get 1 and collide with a copied row.
  EXPECT_EQ(db().scalar("INSERT INTO command_audit (cmd) VALUES ('d') RETURNING id"), "10");
}

TEST_F(TableMigrationTest, StateWriteFailureLeavesTheCopiedRows) {
  db().exec("ALTER TABLE migration_table_state ADD CONSTRAINT no_todos CHECK (table_name <> 'todos')");
  // The record is written after the copy has been committed, so a failure here leaves rows without
  // a record. The next run must cope with that state.
  EXPECT_EQ(errorOf([&] { run("todos"); }),
            "new row for relation \"migration_table_state\" violates check constraint \"no_todos\"");
  EXPECT_EQ(db().scalar("SELECT count(*) FROM todos"), "3");
  db().exec("ALTER TABLE migration_table_state DROP CONSTRAINT no_todos");
  TableEntry again = run("todos");  // the rows already there are skipped
  EXPECT_EQ(again.state, TableOutcome::Copied);
  EXPECT_EQ(again.targetCount, 3);
}

// The target has a users table, and the source has the tables from ownerTables() except one. All
// start empty, so each test adds just the owners it is about.
class OwnerCheckTest : public MigratePgTest {
 protected:
  void SetUp() override {
    MigratePgTest::SetUp();
    if (IsSkipped()) return;
    db().exec("CREATE TABLE users (id TEXT PRIMARY KEY, owner TEXT NOT NULL UNIQUE)");
    for (const std::string& t : migrate::ownerTables()) {
      if (t == "hitl_cards") continue;  // a source without it: the table is skipped
      src().exec("CREATE TABLE " + t + " (id TEXT PRIMARY KEY, owner TEXT)");
    }
  }
  std::string check() {
    return errorOf([&] { migrate::checkOwners(pool(), src()); });
  }
};

TEST_F(OwnerCheckTest, OnlyExemptOwnersPassWithNoUsers) {
  // An empty string, "local" and null need no row in users, which is empty here.
  src().exec("INSERT INTO projects VALUES ('p1', ''), ('p2', 'local'), ('p3', NULL)");
  EXPECT_EQ(check(), "<no error>");
}

TEST_F(OwnerCheckTest, FirstTableWithUnknownOwnersNamesThemAll) {
  db().exec("INSERT INTO users VALUES ('u1', 'alice')");
  // bob owns two runs but is named once. dave is unknown as well, but command_audit is not
  // reported until runs passes, because the check stops at the first table with unknown owners.
  src().exec("INSERT INTO projects VALUES ('p1', 'alice'), ('p2', '');"
             "INSERT INTO runs VALUES ('r1', 'bob'), ('r2', 'carol'), ('r3', 'bob'), ('r4', 'alice');"
             "INSERT INTO command_audit VALUES ('a1', 'dave')");
  std::string msg = check();
  // The order of names inside the brackets is not fixed, so both are accepted.
  EXPECT_TRUE(msg == "表 runs 引用未知 owner（users 无此行）：[bob carol]——先在目标补建用户或修正归属，再迁移" ||
              msg == "表 runs 引用未知 owner（users 无此行）：[carol bob]——先在目标补建用户或修正归属，再迁移")
      << msg;
  db().exec("INSERT INTO users VALUES ('u2', 'bob'), ('u3', 'carol')");
  EXPECT_EQ(check(), "表 command_audit 引用未知 owner（users 无此行）：[dave]——先在目标补建用户或修正归属，再迁移");
  db().exec("INSERT INTO users VALUES ('u4', 'dave')");
  EXPECT_EQ(check(), "<no error>");
}

// Owners travel to the target in batches: characters that mean something in
// an array literal, and batch boundaries, must change nothing.
TEST_F(OwnerCheckTest, AwkwardOwnersAndManyOwnersAreLookedUpExactly) {
  const std::vector<std::string> awkward = {"a\"b", "c\\d", "e,f", "{g}", "h i", "NULL", "张三", "x'y"};
  // Owners at odd positions get a row in users and those at even positions do not. projects
  // receives the odd ones and an empty, exempt owner in place of the others, while conversations
  // receives all eight.
  for (std::size_t i = 0; i < awkward.size(); ++i) {
    std::string quoted;
    // Doubles each single quote so that x'y survives inside an SQL literal.
    for (char c : awkward[i]) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    src().exec(cat("INSERT INTO projects VALUES ('p", i, "', '", i % 2 ? quoted : "", "')"));
    src().exec(cat("INSERT INTO conversations VALUES ('c", i, "', '", quoted, "')"));
    if (i % 2) db().exec(cat("INSERT INTO users VALUES ('u", i, "', '", quoted, "')"));
  }
  // projects names only owners that exist; conversations also the others.
  std::string msg = check();
  // Getting as far as conversations shows that projects passed, so the odd owners, the text "NULL"
  // among them, were found exactly as written.
  EXPECT_EQ(msg.rfind("表 conversations 引用未知 owner（users 无此行）：[", 0), 0u) << msg;
  for (std::size_t i = 0; i < awkward.size(); i += 2) EXPECT_NE(msg.find(awkward[i]), std::string::npos) << awkward[i];
  db().exec("DELETE FROM users");
  src().exec("DELETE FROM projects; DELETE FROM conversations;");
  // Far more owners than one batch holds, every one known but three.
  src().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 2500) "
             "INSERT INTO runs SELECT 'r' || i, 'o' || i FROM n");
  // The three missing owners are spread over the range, so losing or repeating a batch would
  // change the list.
  db().exec("INSERT INTO users SELECT 'u' || i, 'o' || i FROM generate_series(1, 2500) i "
            "WHERE i NOT IN (7, 1000, 2001)");
  msg = check();
  std::string head = "表 runs 引用未知 owner（users 无此行）：[";
  ASSERT_EQ(msg.rfind(head, 0), 0u) << msg;
  // The list gets a space at both ends so that each name can be searched with a space on either
  // side: " o7 " does not match o70 or o700. Three names then contain four spaces.
  std::string listed = " " + msg.substr(head.size(), msg.find(']') - head.size()) + " ";
  EXPECT_EQ(std::count(listed.begin(), listed.end(), ' '), 4) << listed;  // exactly three owners
  for (const char* missing : {" o7 ", " o1000 ", " o2001 "}) EXPECT_NE(listed.find(missing), std::string::npos) << msg;
  db().exec("INSERT INTO users VALUES ('u7', 'o7'), ('u1000', 'o1000'), ('u2001', 'o2001')");
  EXPECT_EQ(check(), "<no error>");
}

TEST_F(OwnerCheckTest, SourceTableWithoutOwnerColumn) {
  // A missing table is skipped, but a table that exists without an owner column is an error.
  src().exec("DROP TABLE knowledge; CREATE TABLE knowledge (id TEXT PRIMARY KEY)");
  EXPECT_EQ(check(), "no such column: owner");
}

// A source that cannot be read any more stops the check with SQLite's
// message; its tables are never taken for missing ones.
TEST_F(OwnerCheckTest, UnreadableSourceStopsTheCheck) {
  src().exec("INSERT INTO projects VALUES ('p', 'erin')");
  // Overwrites the database file under the open source with bytes that are no SQLite header. erin
  // has no row in users, so a check that somehow still read the old row would give a different
  // message.
  testing::writeFile(srcPath_, std::string(8192, 'x'));
  EXPECT_EQ(check(), "file is not a database");
}

TEST_F(OwnerCheckTest, TargetWithoutUsers) {
  db().exec("DROP TABLE users");
  // This row gives the check an owner that it has to look up in users.
  src().exec("INSERT INTO profiles VALUES ('p', 'erin')");
  EXPECT_EQ(check(), "relation \"users\" does not exist");
}

// entries_ keeps what migrateTable returned for each table, and verifyTables compares a fresh scan
// of the target with it. Tests change the target between the two steps.
class VerificationTest : public MigratePgTest {
 protected:
  void SetUp() override {
    MigratePgTest::SetUp();
    if (IsSkipped()) return;
    target::ControlTables(pool()).create();
    db().exec("CREATE TABLE plans (conversation_id TEXT PRIMARY KEY, body TEXT, ok BOOLEAN)");
    src().exec("CREATE TABLE plans (conversation_id TEXT PRIMARY KEY, body TEXT, ok INTEGER);"
               "INSERT INTO plans VALUES ('a', 'x', 1), ('b', 'y', 0)");
    entries_.push_back(migrate::migrateTable(pool(), src(), "m1", "plans"));
  }
  // jobs sets how many tables may be read side by side, and finish is the step that records the
  // end of the run. Either can be left out by tests that are not about it.
  std::string verify(int jobs = 1, const std::function<void(sql::PgConnection&)>& finish = {}) {
    return errorOf([&] { migrate::verifyTables(pool(), entries_, nullptr, jobs, finish); });
  }
  // A second table, so that the verification has several to read.
  void addNotes() {
    db().exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, t TEXT)");
    src().exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, t TEXT); INSERT INTO notes VALUES (1, 'n1'), (2, 'n2')");
    entries_.push_back(migrate::migrateTable(pool(), src(), "m1", "notes"));
  }
  std::vector<TableEntry> entries_;
};

TEST_F(VerificationTest, PassesOnAFaithfulCopy) { EXPECT_EQ(verify(), "<no error>"); }

TEST_F(VerificationTest, NoEntriesNothingToDo) {
  entries_.clear();
  // With the table gone, any attempt to read it would fail, so passing shows that an empty list
  // touches no table.
  db().exec("DROP TABLE plans");
  EXPECT_EQ(verify(), "<no error>");
}

TEST_F(VerificationTest, ChangedRowFails) {
  std::string src12 = entries_[0].checksum.substr(0, 12);
  db().exec("UPDATE plans SET ok = NOT ok WHERE conversation_id = 'b'");
  // Scans the changed target for the checksum expected in the message. There the target's value
  // comes first and the migrated entry's second, the reverse of migrateTable's order of source
  // before record.
  std::string now = target::targetScan(pool(), "plans", {"body", "conversation_id", "ok"}, {"conversation_id"}, {"ok"},
                               {"conversation_id"}).checksum;
  EXPECT_EQ(verify(), "表 plans 校验不符：count 2/2 checksum " + now.substr(0, 12) + "…/" + src12 + "…");
}

TEST_F(VerificationTest, DeletedRowsFail) {
  db().exec("DELETE FROM plans");
  // An emptied target has the empty checksum, so nothing stands before the first ellipsis.
  EXPECT_EQ(verify(), "表 plans 校验不符：count 0/2 checksum …/" + entries_[0].checksum.substr(0, 12) + "…");
}

TEST_F(VerificationTest, ShapeReadAnew) {
  // The columns are taken from the table as it is now, not as it was when copied. The added column
  // changes the checksum although both rows are still there.
  db().exec("ALTER TABLE plans ADD COLUMN extra TEXT DEFAULT 'e'");
  EXPECT_EQ(verify().rfind("表 plans 校验不符：count 2/2 checksum ", 0), 0u);
}

// A writer that changed two tables and had not committed when the
// verification began is waited for and then seen whole: the run fails on
// the first table it changed, and the finish is not recorded.
TEST_F(VerificationTest, WriterInFlightIsWaitedForAndSeen) {
  addNotes();
  // The result must be the same with one reader and with several. notes is changed first, but
  // plans comes first in entries_ and must be the table named.
  for (int jobs : {1, 4}) {
    auto writer = sql::PgConnection::connect(db().dsn());
    writer->exec("BEGIN; UPDATE notes SET t = 'changed' WHERE id = 2; UPDATE plans SET body = 'changed'");
    bool finished = false;
    std::string outcome;
    // The verification blocks on the writer's locks, so it needs its own thread. outcome and
    // finished are read after join(), which makes that access free of a race.
    std::thread run([&] { outcome = verify(jobs, [&](sql::PgConnection&) { finished = true; }); });
    // The bound is only there so a run that never waits fails instead of hanging.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polls until a lock request on one of the two tables is waiting. Committing sooner could let
    // the verification start after the writer and prove nothing.
    while (std::chrono::steady_clock::now() < giveUp &&
           db().scalar("SELECT count(*) FROM pg_locks WHERE NOT granted AND "
                       "relation IN ('plans'::regclass, 'notes'::regclass)") == "0")
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // This has to be EXPECT: an ASSERT would return with the thread still joinable, and its
    // destructor would end the whole program.
    EXPECT_NE(db().scalar("SELECT count(*) FROM pg_locks WHERE NOT granted"), "0") << "the verification never waited";
    writer->exec("COMMIT");
    run.join();
    EXPECT_EQ(outcome.rfind("表 plans 校验不符：count 2/2 checksum ", 0), 0u) << jobs << ": " << outcome;
    EXPECT_FALSE(finished) << jobs;
    // Restores the copied values so that the next round starts from tables that match their
    // entries.
    db().exec("UPDATE plans SET body = CASE conversation_id WHEN 'a' THEN 'x' ELSE 'y' END;"
              "UPDATE notes SET t = 'n2' WHERE id = 2");
  }
}

// Until the finish is recorded the verified tables take no write: one sent
// meanwhile waits (here until its lock timeout), and the finish is recorded
// on the connection that holds the locks.
TEST_F(VerificationTest, WriterAfterTheLocksWaitsForTheFinish) {
  addNotes();
  for (int jobs : {1, 4}) {
    std::string blocked;
    // The callback runs while the tables are locked. The writer uses a connection of its own,
    // because a session never blocks on locks it holds itself.
    std::string outcome = verify(jobs, [&](sql::PgConnection& conn) {
      auto writer = sql::PgConnection::connect(db().dsn());
      blocked = errorOf([&] { writer->exec("SET lock_timeout = '200ms'; UPDATE notes SET t = 'late' WHERE id = 1"); });
      conn.exec("UPDATE migration_control SET report = 'recorded'");
    });
    EXPECT_EQ(outcome, "<no error>") << jobs;
    EXPECT_EQ(blocked, "canceling statement due to lock timeout") << jobs;
    EXPECT_EQ(db().scalar("SELECT t FROM notes WHERE id = 1"), "n1");
  }
  // Once verifyTables has returned the locks are gone and the same update goes through. The next
  // verification then sees it: plans still matches, so notes is the table named.
  db().exec("UPDATE notes SET t = 'late' WHERE id = 1");
  EXPECT_EQ(verify(4).rfind("表 notes 校验不符：count 2/2 checksum ", 0), 0u);
}

}  // namespace
}  // namespace ferrowain
