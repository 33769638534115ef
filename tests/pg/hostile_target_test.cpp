// A target whose catalogue holds names made to break the statements they are
// spliced into: columns and sequences whose names contain double quotes,
// single quotes, statement text and line breaks. Each such name must stay one
// identifier (or one value): the run migrates correctly or stops with a clear
// error, and never runs anything the name spells.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/error.h"
#include "faults/fault_kit.h"
#include "faults/migrate_target.h"
#include "faults/table_compare.h"
#include "sql/pg_pool.h"
#include "sql/sqlite.h"
#include "sql/statements.h"
#include "store/store.h"
#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "destination/row_copy.h"
#include "destination/target_scan.h"
#include "destination/target_table.h"

namespace ferrowain {
namespace {

using testing::ScratchDatabase;

// A name as a SQL identifier, quotes doubled (the test's own rendering).
std::string ident(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

const std::vector<std::string> kHostileColumns = {
    "x\",\"y",
    "a'b",
    "\"); DROP TABLE users; --",
    "k\" , (SELECT count(*) FROM users) AS \"z",
    "\"",
    "v\" = 1) ON CONFLICT DO NOTHING; --",
};

TEST(HostileNames, StatementTextsKeepEachNameOneIdentifier) {
  struct Case {
    std::vector<std::string> cols, keys;
    std::string scan, insert;
  } cases[] = {
      {{"a\"b"}, {"a\"b"}, "SELECT \"a\"\"b\" FROM \"t\" ORDER BY \"a\"\"b\"",
       "INSERT INTO \"t\" (\"a\"\"b\") VALUES ($1) ON CONFLICT DO NOTHING"},
      {{"id", "x\",\"y"}, {"id"}, "SELECT \"id\",\"x\"\",\"\"y\" FROM \"t\" ORDER BY \"id\"",
       "INSERT INTO \"t\" (\"id\",\"x\"\",\"\"y\") VALUES ($1,$2) ON CONFLICT DO NOTHING"},
      {{"\"); DROP TABLE users; --"}, {"\"); DROP TABLE users; --"},
       "SELECT \"\"\"); DROP TABLE users; --\" FROM \"t\" ORDER BY \"\"\"); DROP TABLE users; --\"",
       "INSERT INTO \"t\" (\"\"\"); DROP TABLE users; --\") VALUES ($1) ON CONFLICT DO NOTHING"},
      {{"it's"}, {"it's"}, "SELECT \"it's\" FROM \"t\" ORDER BY \"it's\"",
       "INSERT INTO \"t\" (\"it's\") VALUES ($1) ON CONFLICT DO NOTHING"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql::scanStatement("t", c.cols, c.keys), c.scan);
    EXPECT_EQ(sql::insertStatement("t", c.cols), c.insert);
  }
  EXPECT_EQ(sql::scanStatement("t", {"k\"q"}, {"k\"q"}, {"k\"q"}), "SELECT \"k\"\"q\" FROM \"t\" ORDER BY \"k\"\"q\" COLLATE \"C\"");
}

class HostileTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    if (!faults::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    snap_ = dir_.file("snap.db");
    faults::buildSample(snap_, 1, 5);
    db_ = std::make_unique<ScratchDatabase>();
    // The schema as a run makes it, so that hand-made changes can follow.
    store::openPostgres(db_->dsn(), dir_.file("prep"))->close();
    db_->exec("CREATE SEQUENCE canary_seq; CREATE TABLE canary (id INT); INSERT INTO canary VALUES (1)");
  }

  testing::ProcessResult migrate() {
    return testing::runFerrowain({"migrate", "--source", snap_, "--target", db_->dsn(), "--migration-id", "h1"});
  }
  std::string sourceUsers() { return std::to_string(faults::sourceCountsOf(snap_).at("users")); }
  void onSource(const std::string& sql) {
    auto s = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::Create);
    s.exec(sql);
  }

  // Nothing that a name spells has happened: every table is still there
  // (the backend's, the version table, the canary and, once a run got past
  // its checks, the two control tables), the canaries are untouched and no
  // large object was made.
  void expectNothingElseRan(int tables = 46) {
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM canary"), "1");
    EXPECT_EQ(db_->scalar("SELECT last_value || '|' || is_called FROM canary_seq"), "1|false");
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM pg_largeobject_metadata"), "0");
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM pg_tables WHERE schemaname='public'"), std::to_string(tables));
  }

  testing::TempDir dir_;
  std::string snap_;
  std::unique_ptr<ScratchDatabase> db_;
};

// A hostile column that the source has and the newest schema does not is
// refused before anything is written, the line naming it whole.
TEST_F(HostileTarget, QuotedColumnInTheSourceIsRefusedByItsName) {
  std::string pristine = dir_.file("pristine.db");
  std::filesystem::copy_file(snap_, pristine);
  for (const auto& name : kHostileColumns) {
    SCOPED_TRACE(name);
    std::filesystem::copy_file(pristine, snap_, std::filesystem::copy_options::overwrite_existing);
    onSource("ALTER TABLE plans ADD COLUMN " + ident(name) + " TEXT; UPDATE plans SET " + ident(name) + " = 'v';");
    auto r = migrate();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ferrowain: 源表 plans 的列 " + name + " 在目标表中没有对应列：该列数据会丢失，拒绝迁移\n");
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM users"), "0");
    expectNothingElseRan(44);
  }
}

// The copy and both scans keep hostile names one identifier: a table whose
// columns carry them on both sides is copied and fingerprinted alike.
TEST_F(HostileTarget, QuotedColumnsOnBothSidesCopyAndVerify) {
  std::string target = "CREATE TABLE hostile (id INTEGER PRIMARY KEY", source = target;
  for (const auto& c : kHostileColumns) {
    target += ", " + ident(c) + " TEXT";
    source += ", " + ident(c) + " TEXT";
  }
  db_->exec(target + ")");
  onSource(source + "); INSERT INTO hostile (id) VALUES (1), (2), (3);");
  std::string fill;
  for (std::size_t i = 0; i < kHostileColumns.size(); ++i)
    fill += cat("UPDATE hostile SET ", ident(kHostileColumns[i]), " = 'v", i, "-' || id || char(39) || '\"';");
  onSource(fill);
  sql::PgPool pool(db_->dsn(), sql::PoolLimits{4, 2, std::chrono::seconds(60), std::chrono::seconds(0)});
  auto src = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::ReadOnlyQueries);
  target::TargetTable shape = target::readTargetTable(pool, "hostile");
  TableSum copied = target::copyRowsWithChecksum(pool, src, shape);
  EXPECT_EQ(copied.count, 3);
  EXPECT_EQ(target::targetScan(pool, shape), copied);
  pool.close();
  for (const auto& c : kHostileColumns)
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM hostile WHERE " + ident(c) + " LIKE 'v%'"), "3") << c;
  expectNothingElseRan(45);
}

// A hostile column only the target has: the shape check names it whole and
// stops the run before the first copy; nothing else is touched.
TEST_F(HostileTarget, QuotedColumnOnlyInTheTargetStopsWithItsName) {
  for (const auto& name : kHostileColumns) {
    SCOPED_TRACE(name);
    db_ = std::make_unique<ScratchDatabase>();
    store::openPostgres(db_->dsn(), dir_.file("prep"))->close();
    db_->exec("CREATE SEQUENCE canary_seq; CREATE TABLE canary (id INT); INSERT INTO canary VALUES (1)");
    db_->exec("ALTER TABLE plans ADD COLUMN " + ident(name) + " TEXT");
    auto r = migrate();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ferrowain: 目标表 plans 的结构与 v25 不符：多出列 " + name + "\n");
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM plans"), "0");
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM users"), "0");
    expectNothingElseRan(44);
  }
}

// A line break in a catalogue name cannot split the error line.
TEST_F(HostileTarget, ColumnNameWithALineBreakGivesOneLine) {
  db_->exec("ALTER TABLE plans ADD COLUMN \"two\nlines\" TEXT");
  auto r = migrate();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(faults::lineCount(r.err), 1) << r.err;
  EXPECT_EQ(r.err.rfind("ferrowain: 目标表 plans 的结构与 v25 不符：多出列 two", 0), 0u) << r.err;
  expectNothingElseRan(44);
}

// Sequences behind serial columns renamed to hostile names: every one is set
// to the table's largest id.
TEST_F(HostileTarget, QuotedSequenceNamesAreSetNotSpliced) {
  struct Case {
    std::string table, column, name;
  } cases[] = {
      {"command_audit", "id", "it's \"odd\" seq"},
      {"audit_events", "id", "x', 1), setval('canary_seq', 424242), ('y"},
  };
  for (const auto& c : cases)
    db_->exec(cat("ALTER SEQUENCE ", db_->scalar(cat("SELECT pg_get_serial_sequence('", c.table, "', '", c.column, "')")),
                  " RENAME TO ", ident(c.name)));
  auto r = migrate();
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string max = db_->scalar("SELECT MAX(id) FROM " + c.table);
    EXPECT_EQ(db_->scalar("SELECT last_value || '|' || is_called FROM " + ident(c.name)), max + "|true");
  }
  expectNothingElseRan();
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM users"), sourceUsers());
}

// A target that renames a copied column once the table is recorded done (a
// trigger on the state table, which a hostile target may bring along): the
// final verification reads the new name as one column and fails on it, and
// the function the name spells never runs.
TEST_F(HostileTarget, ColumnRenamedBehindTheRunCannotInject) {
  db_->exec(
      "CREATE TABLE migration_table_state (migration_id TEXT NOT NULL, table_name TEXT NOT NULL, "
      "source_count INTEGER NOT NULL, target_count INTEGER NOT NULL, checksum TEXT NOT NULL, state TEXT NOT NULL, "
      "finished_at TEXT, PRIMARY KEY (migration_id, table_name));"
      "CREATE FUNCTION rename_behind() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.table_name = 'plans' THEN "
      "EXECUTE 'ALTER TABLE plans RENAME COLUMN payload TO ' || quote_ident('conversation_id\" , lo_create(0) AS \"z'); "
      "END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER rename_behind AFTER INSERT ON migration_table_state FOR EACH ROW EXECUTE FUNCTION rename_behind()");
  auto r = migrate();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(faults::lineCount(r.err), 1) << r.err;
  EXPECT_EQ(r.err.rfind("ferrowain: 表 plans 校验不符：", 0), 0u) << r.err;
  EXPECT_EQ(db_->scalar("SELECT finished_at IS NULL FROM migration_control"), "t");
  expectNothingElseRan();
}

}  // namespace
}  // namespace ferrowain
