// The control tables and the identity guard.
#include <gtest/gtest.h>

#include "common/error.h"
#include "ferrowain/migrate/identity_guard.h"
#include "migrate_test_support.h"
#include "support/error_of.h"
#include "destination/control_tables.h"
#include "destination/guard_queries.h"

namespace ferrowain {
namespace {

using testing::MigratePgTest;
using Names = std::vector<std::string>;

// Both ids are 64 characters long. The second changes letter after its twelfth, so a message that
// cut the id one character later would show a 'c' and fail the comparison.
const std::string kSnapA(64, 'a');
const std::string kSnapB = "bbbbbbbbbbbb" + std::string(52, 'c');

using testing::errorOf;

// Each test starts with empty control tables and two empty business tables. Tests then arrange
// rows with plain SQL and compare the guard's exact message.
class GuardTest : public MigratePgTest {
 protected:
  void SetUp() override {
    MigratePgTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the lines
    // below would go on to use the pool.
    if (IsSkipped()) return;
    target::ControlTables(pool()).create();
    // Only two business tables exist: the rest of copyOrder counts as 0.
    db().exec("CREATE TABLE users (id TEXT PRIMARY KEY, owner TEXT); CREATE TABLE projects (id TEXT PRIMARY KEY);");
  }
  // Gives the text of the error the guard throws, or "<no error>" when it lets the migration go
  // on.
  std::string guard(const std::string& id, const std::string& snap) {
    return errorOf([&] { migrate::guardIdentity(pool(), id, snap); });
  }
};

// The statement is compared byte for byte, leading newline and tabs included, so a mere change of
// layout fails here too.
TEST_F(GuardTest, ControlTablesText) {
  EXPECT_EQ(target::ControlTables::createStatement(),
            "\nCREATE TABLE IF NOT EXISTS migration_control (\n"
            "\tmigration_id TEXT PRIMARY KEY,\n\tsource_snapshot_id TEXT NOT NULL,\n"
            "\tsource_schema_version INTEGER NOT NULL,\n\tstarted_at TEXT NOT NULL,\n\tfinished_at TEXT,\n"
            "\tverified_at TEXT,\n\treport TEXT\n);\n"
            "CREATE TABLE IF NOT EXISTS migration_table_state (\n"
            "\tmigration_id TEXT NOT NULL,\n\ttable_name TEXT NOT NULL,\n\tsource_count INTEGER NOT NULL,\n"
            "\ttarget_count INTEGER NOT NULL,\n\tchecksum TEXT NOT NULL,\n\tstate TEXT NOT NULL,\n"
            "\tfinished_at TEXT,\n\tPRIMARY KEY (migration_id, table_name)\n);\n");
  // This asks the server what it really built, in column order. Of the seven columns, finished_at
  // alone may be null.
  EXPECT_EQ(db().rows("SELECT column_name, data_type, is_nullable FROM information_schema.columns "
                      "WHERE table_name='migration_table_state' ORDER BY ordinal_position"),
            (Names{"migration_id|text|NO", "table_name|text|NO", "source_count|integer|NO", "target_count|integer|NO",
                   "checksum|text|NO", "state|text|NO", "finished_at|text|YES"}));
}

// The second create() must leave the existing table and its row alone, since a resumed run depends
// on that row.
TEST_F(GuardTest, ControlTablesAgainKeepRows) {
  target::ControlTables(pool()).insertMigration("m1", kSnapA, 25);
  target::ControlTables(pool()).create();
  EXPECT_EQ(db().scalar("SELECT count(*) FROM migration_control"), "1");
}

// IF NOT EXISTS looks at the name alone, so create() accepts a table of the wrong shape. The
// mismatch surfaces when the guard first reads source_snapshot_id.
TEST_F(GuardTest, ForeignControlTableFailsAtFirstUse) {
  db().exec("DROP TABLE migration_control; CREATE TABLE migration_control (migration_id TEXT PRIMARY KEY)");
  target::ControlTables(pool()).create();
  EXPECT_EQ(guard("m1", kSnapA), "column \"source_snapshot_id\" does not exist");
}

TEST_F(GuardTest, Decisions) {
  EXPECT_EQ(guard("m1", kSnapA), "<no error>");  // fresh target

  target::ControlTables(pool()).insertMigration("m1", kSnapA, 25);
  // The start time is set on insert, while finished_at, verified_at and report stay null.
  EXPECT_EQ(db().rows("SELECT migration_id, source_snapshot_id = '" + kSnapA +
                      "', source_schema_version, started_at LIKE '20%Z', finished_at, verified_at, report "
                      "FROM migration_control"),
            Names{"m1|t|25|t|<null>|<null>|<null>"});

  // Rows copied by an earlier run do not matter for a resume.
  db().exec("INSERT INTO users VALUES ('u1', 'alice')");
  EXPECT_EQ(guard("m1", kSnapA), "<no error>");
  EXPECT_EQ(guard("m1", kSnapB),
            "同 migration_id 但快照不同（库=aaaaaaaaaaaa… 本次=bbbbbbbbbbbb…）：仅同一冻结快照可续传");
  // Here the snapshot matches but the migration id does not: the one row stored under m1 is enough
  // to refuse m2.
  EXPECT_EQ(guard("m2", kSnapA), "目标库已有其他迁移记录（1 条）：拒绝覆盖，换空库或专项回迁方案");
}

TEST_F(GuardTest, ShortStoredSnapshotIdShownWhole) {
  // The stored id has three characters, fewer than the twelve a message shows. It must come out
  // whole, still followed by the ellipsis.
  db().exec("INSERT INTO migration_control VALUES ('m1', 'abc', 1, 'x', NULL, NULL, NULL)");
  EXPECT_EQ(guard("m1", kSnapA), "同 migration_id 但快照不同（库=abc… 本次=aaaaaaaaaaaa…）：仅同一冻结快照可续传");
}

// The messages show 12 digits of each snapshot id; the decision takes all 64.
TEST_F(GuardTest, SnapshotIdsSharingTheirFirstDigitsAreDifferentSnapshots) {
  const std::string stored = "0123456789ab" + std::string(52, 'd');
  target::ControlTables(pool()).insertMigration("m1", stored, 25);
  const std::string refused = "同 migration_id 但快照不同（库=0123456789ab… 本次=0123456789ab…）：仅同一冻结快照可续传";
  // The refused ids differ from the stored one in everything after the prefix, in the last digit,
  // in the case of the last digit, and in one digit at index 32. Comparing a prefix or ignoring
  // case would let one of them through.
  struct Case {
    std::string snap, want;
  } cases[] = {
      {stored, "<no error>"},
      {"0123456789ab" + std::string(52, 'e'), refused},
      {stored.substr(0, 63) + "e", refused},
      {"0123456789ab" + std::string(51, 'd') + "D", refused},
      {stored.substr(0, 32) + "f" + stored.substr(33), refused},
  };
  for (const auto& c : cases) EXPECT_EQ(guard("m1", c.snap), c.want) << c.snap;
}

TEST_F(GuardTest, BusinessRowsWithoutIdentity) {
  db().exec("INSERT INTO users VALUES ('u1', 'a'), ('u2', 'b'); INSERT INTO projects VALUES ('p')");
  // Two users and one project make 3. The other tables in the list do not exist and add nothing.
  EXPECT_EQ(target::businessRows(pool()), 3);
  EXPECT_EQ(guard("m1", kSnapA), "目标库业务表已有 3 行且无迁移身份：拒绝（非空目标不得作为迁移目标）");
  // A refusal must leave no identity behind, or the next run would find its own id and be taken
  // for a resume.
  EXPECT_EQ(db().scalar("SELECT count(*) FROM migration_control"), "0");
}

TEST_F(GuardTest, OtherMigrationsCounted) {
  db().exec("INSERT INTO migration_control VALUES ('a', 'x', 1, 't', NULL, NULL, NULL), "
            "('b', 'y', 1, 't', 'f', 'v', '{}')");
  EXPECT_EQ(guard("c", kSnapA), "目标库已有其他迁移记录（2 条）：拒绝覆盖，换空库或专项回迁方案");
  // Id "a" has a row with the matching snapshot "x", yet it is refused because "b" is there as
  // well. The count leaves out the caller's own row, hence 1 and not 2.
  EXPECT_EQ(guard("a", "x"), "目标库已有其他迁移记录（1 条）：拒绝覆盖，换空库或专项回迁方案");
}

TEST_F(GuardTest, ControlRowKeepsTheFirstRunsValues) {
  db().exec("INSERT INTO migration_control VALUES ('m1', '" + kSnapA + "', 7, 'first', NULL, NULL, NULL)");
  EXPECT_EQ(guard("m1", kSnapA), "<no error>");
  // Inserting an id that is already there neither fails nor overwrites: version 7 and 'first'
  // stay, and the 25 is dropped.
  target::ControlTables(pool()).insertMigration("m1", kSnapA, 25);
  EXPECT_EQ(db().scalar("SELECT source_schema_version || '|' || started_at FROM migration_control"), "7|first");
}

TEST_F(GuardTest, QueryFailurePassesUnchanged) {
  db().exec("DROP TABLE migration_control");
  EXPECT_EQ(guard("m1", kSnapA), "relation \"migration_control\" does not exist");
}

TEST_F(GuardTest, BusinessCountFailureOtherThanMissingTable) {
  // A table the role may not read is an error, not an empty table.
  db().exec("CREATE ROLE guard_reader_" + db().name() + " LOGIN;"
            "GRANT SELECT ON migration_control TO guard_reader_" + db().name());
  std::string dsn = db().dsn();
  // 13 is the length of "user=postgres". The DSN must contain exactly that text, otherwise find()
  // returns npos and replace() throws.
  dsn.replace(dsn.find("user=postgres"), 13, "user=guard_reader_" + db().name());
  sql::PgPool other(dsn, sql::PoolLimits{4, 2, std::chrono::seconds(60), std::chrono::seconds(0)});
  EXPECT_EQ(errorOf([&] { target::businessRows(other); }), "permission denied for table projects");
  other.close();
  // Roles belong to the whole server and outlive the scratch database, so this one is removed by
  // hand. DROP OWNED goes first because DROP ROLE refuses while the role still holds grants.
  db().exec("DROP OWNED BY guard_reader_" + db().name() + "; DROP ROLE guard_reader_" + db().name());
}

}  // namespace
}  // namespace ferrowain

namespace ferrowain {
namespace {

// A server that speaks German: a missing table is recognised by its SQLSTATE,
// not by the English words, so the guard over a target that lacks tables goes
// on to the table step.
TEST(GuardInAnotherLanguage, MissingTablesAreRecognisedByTheirCode) {
  if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
  testing::ScratchDatabase target;
  // A database setting applies to sessions opened afterwards, so the pool has to be created after
  // this line.
  target.exec("ALTER DATABASE " + target.name() + " SET lc_messages TO 'de_DE.UTF-8'");
  auto pool = testing::poolOn(target);
  target::ControlTables(*pool).create();
  pool->exec("CREATE TABLE users (id TEXT PRIMARY KEY, owner TEXT); CREATE TABLE projects (id TEXT PRIMARY KEY)");
  std::string missing = errorOf([&] { pool->queryInt("SELECT COUNT(*) FROM todos"); });
  // Stops the test if the server answers in another language, because the checks below would then
  // prove nothing about SQLSTATE.
  ASSERT_NE(missing.find("existiert nicht"), std::string::npos) << "the server does not speak German: " << missing;

  EXPECT_EQ(target::businessRows(*pool), 0);
  EXPECT_EQ(errorOf([&] { migrate::guardIdentity(*pool, "m1", kSnapA); }), "<no error>");
  pool->exec("INSERT INTO users VALUES ('u1', 'a')");
  EXPECT_EQ(errorOf([&] { migrate::guardIdentity(*pool, "m1", kSnapA); }),
            "目标库业务表已有 1 行且无迁移身份：拒绝（非空目标不得作为迁移目标）");
  // Any other failure of a count still stops the guard, in the server's words.
  pool->exec("CREATE VIEW todos AS SELECT x FROM generate_series(1, 1) x WHERE x / 0 = 1");
  // The view bears the name of a table that is counted, and reading it divides by zero. The name
  // exists, so this error must not be turned into a count of 0.
  EXPECT_EQ(errorOf([&] { target::businessRows(*pool); }), "Division durch Null");
  pool->close();
}

}  // namespace
}  // namespace ferrowain
