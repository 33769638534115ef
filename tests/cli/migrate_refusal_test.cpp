// What migrate refuses before it writes anything, and what a failed run
// leaves of an earlier success: the built binary against scratch databases of
// the sandbox server, with sample databases of the backend's full schema.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/error.h"
#include "sql/sqlite.h"
#include "store/store.h"
#include "support/catalogue.h"
#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::ProcessResult;
using testing::runFerrowain;
using testing::ScratchDatabase;
using testing::TempDir;
using Names = std::vector<std::string>;

class MigrateRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    if (!testing::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    snap_ = dir_.file("snap.db");
    std::filesystem::copy_file(testing::cachedSample(1, 3), snap_);
  }

  ProcessResult migrate(const ScratchDatabase& db, const std::string& id = "m1") {
    return runFerrowain({"migrate", "--source", snap_, "--target", db.dsn(), "--migration-id", id});
  }
  void onSource(const std::string& sql) {
    auto src = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::Create);
    src.exec(sql);
  }
  // The schema as a run makes it, without running one.
  void prepare(const ScratchDatabase& db) { store::openPostgres(db.dsn(), dir_.file("prep-artifacts"))->close(); }

  // The run failed with exactly want and left the target as it found it.
  void expectRefusedUntouched(const ScratchDatabase& db, const std::string& want) {
    Names before = testing::catalogueDump(db);
    ProcessResult r = migrate(db);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ferrowain: " + want + "\n");
    EXPECT_EQ(testing::catalogueDump(db), before);
    EXPECT_FALSE(testing::fileExists(dir_.file("migrate-artifacts")));
  }

  TempDir dir_;
  std::string snap_;
};

// A target that is neither empty nor this backend's database is refused
// before anything is created in it: no table, extension or control table, and
// no artifact directory beside the snapshot.
TEST_F(MigrateRefusal, TargetThatIsNotTheBackendsNorEmpty) {
  const std::string foreign = "目标库既非空库也非本后端的库（无 schema_migrations）：已有 ";
  const std::string rows = "目标库业务表已有 ";
  const std::string rowsTail = " 行且无迁移身份：拒绝（非空目标不得作为迁移目标）";
  struct Case {
    std::string name, setup, err;
  } cases[] = {
      {"an unrelated users table", "CREATE TABLE users (id int, email text)", foreign + "users，拒绝写入"},
      {"an unrelated users table with rows",
       "CREATE TABLE users (id int, email text); INSERT INTO users VALUES (1, 'a@x'), (2, 'b@x')", rows + "2" + rowsTail},
      {"rows in two copied tables", "CREATE TABLE users (id int); CREATE TABLE todos (id int); CREATE TABLE other (x int);"
                                    "INSERT INTO users VALUES (1); INSERT INTO todos VALUES (1), (2); INSERT INTO other VALUES (9)",
       rows + "3" + rowsTail},
      {"a non-empty table of another application",
       "CREATE TABLE invoices (id int, total numeric); INSERT INTO invoices VALUES (1, 9.5)",
       foreign + "invoices，拒绝写入"},
      {"only a view and a sequence", "CREATE SEQUENCE ticket_seq; CREATE VIEW answer AS SELECT 42 AS n",
       foreign + "answer, ticket_seq，拒绝写入"},
      {"many relations",
       "CREATE TABLE t7 (x int); CREATE TABLE t1 (x int); CREATE TABLE t3 (x int); CREATE TABLE t2 (x int);"
       "CREATE TABLE t5 (x int); CREATE TABLE t4 (x int); CREATE TABLE t6 (x int)",
       foreign + "t1, t2, t3, t4, t5 等 7 个，拒绝写入"},
      {"control tables without a schema",
       "CREATE TABLE migration_control (migration_id TEXT PRIMARY KEY, source_snapshot_id TEXT NOT NULL, "
       "source_schema_version INTEGER NOT NULL, started_at TEXT NOT NULL, finished_at TEXT, verified_at TEXT, "
       "report TEXT)",
       foreign + "migration_control，拒绝写入"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase db;
    db.exec(c.setup);
    expectRefusedUntouched(db, c.err);
  }
}

// Empty means nothing in the current schema: other schemas do not count. A
// database of the backend is taken whatever it holds.
TEST_F(MigrateRefusal, EmptyTargetsAndBackendDatabasesAreTaken) {
  struct Case {
    std::string name, setup;
    bool prepared;
  } cases[] = {
      {"an empty database", "", false},
      {"tables only in another schema", "CREATE SCHEMA elsewhere; CREATE TABLE elsewhere.users (id int, email text);"
                                        "INSERT INTO elsewhere.users VALUES (1, 'a')", false},
      {"the backend's schema with a table of its own", "CREATE TABLE notes (x int); INSERT INTO notes VALUES (1)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase db;
    if (c.prepared) prepare(db);
    if (!c.setup.empty()) db.exec(c.setup);
    ProcessResult r = migrate(db);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(db.scalar("SELECT verified_at IS NOT NULL FROM migration_control"), "t");
  }
}

// A source the target cannot hold whole is refused before anything is
// written; a source of an older version is migrated as it is.
TEST_F(MigrateRefusal, SourceTheTargetCannotHoldWhole) {
  struct Case {
    std::string name, sql, err;
  } cases[] = {
      {"a newer schema version", "INSERT INTO schema_migrations(version, name, applied_at) VALUES (26, 'future', 't')",
       "源库 schema 版本 v26 高于本构建（最高 v25）：目标表装不下它的新列，拒绝迁移，请升级二进制"},
      {"a far newer schema version",
       "INSERT INTO schema_migrations(version, name, applied_at) VALUES (9000000000, 'far', 't')",
       "源库 schema 版本 v9000000000 高于本构建（最高 v25）：目标表装不下它的新列，拒绝迁移，请升级二进制"},
      {"a column added by hand", "ALTER TABLE users ADD COLUMN phone TEXT",
       "源表 users 的列 phone 在目标表中没有对应列：该列数据会丢失，拒绝迁移"},
      {"a column of a later table", "ALTER TABLE plugin_activation ADD COLUMN note TEXT DEFAULT 'x'",
       "源表 plugin_activation 的列 note 在目标表中没有对应列：该列数据会丢失，拒绝迁移"},
      {"a column only the target computes", "ALTER TABLE knowledge ADD COLUMN tsv TEXT",
       "源表 knowledge 的列 tsv 在目标表中没有对应列：该列数据会丢失，拒绝迁移"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::copy_file(testing::cachedSample(1, 3), snap_, std::filesystem::copy_options::overwrite_existing);
    onSource(c.sql);
    ScratchDatabase empty;
    expectRefusedUntouched(empty, c.err);
    ScratchDatabase backend;
    prepare(backend);
    expectRefusedUntouched(backend, c.err);
  }

  // A column named in another letter case is the same column to SQLite.
  std::filesystem::copy_file(testing::cachedSample(1, 3), snap_, std::filesystem::copy_options::overwrite_existing);
  onSource("ALTER TABLE plans RENAME COLUMN payload TO PayLoad; DELETE FROM schema_migrations WHERE version = 25");
  ScratchDatabase older;
  ProcessResult r = migrate(older);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"source_schema_version\": 24,"), std::string::npos) << r.out;
}

// A backend table of another shape than the newest version gives it is
// refused before the first copy, naming table and column: already at that
// version, before anything is written; at an older one, after the schema step
// and before any table is copied.
TEST_F(MigrateRefusal, TargetTableOfAnotherShape) {
  const std::string head = "的结构与 v25 不符：";
  struct Case {
    std::string name, alter, err;
  } cases[] = {
      {"an integer turned into a boolean",
       "ALTER TABLE background_tasks ALTER COLUMN progress DROP DEFAULT, "
       "ALTER COLUMN progress TYPE boolean USING progress <> 0",
       "目标表 background_tasks " + head + "列 progress 类型为 boolean（应为 integer）"},
      {"a dropped NOT NULL", "ALTER TABLE projects ALTER COLUMN name DROP NOT NULL",
       "目标表 projects " + head + "列 name 可为 NULL（应为 NOT NULL）"},
      {"an added NOT NULL", "ALTER TABLE runs ALTER COLUMN ended_at SET NOT NULL",
       "目标表 runs " + head + "列 ended_at NOT NULL（应为 可为 NULL）"},
      {"a primary key in another order",
       "ALTER TABLE settings DROP CONSTRAINT settings_new_pkey, ADD PRIMARY KEY (scope, owner)",
       "目标表 settings " + head + "主键为 (scope, owner)（应为 (owner, scope)）"},
      {"a primary key on another column", "ALTER TABLE plans DROP CONSTRAINT plans_pkey, ADD PRIMARY KEY (payload)",
       "目标表 plans " + head + "主键为 (payload)（应为 (conversation_id)）"},
      {"no primary key", "ALTER TABLE todos DROP CONSTRAINT todos_pkey",
       "目标表 todos " + head + "主键为 ()（应为 (conversation_id)）"},
      {"a dropped column", "ALTER TABLE users DROP COLUMN must_change_password",
       "目标表 users " + head + "缺列 must_change_password"},
      {"an added column", "ALTER TABLE plans ADD COLUMN extra TEXT", "目标表 plans " + head + "多出列 extra"},
      {"a generated column made plain", "ALTER TABLE knowledge ALTER COLUMN tsv DROP EXPRESSION",
       "目标表 knowledge " + head + "列 tsv 可为 NULL（应为 由服务器生成）"},
      {"a dropped table", "DROP TABLE plugin_activation", "目标缺表 plugin_activation（迁移器未建？）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase current;
    prepare(current);
    current.exec(c.alter);
    expectRefusedUntouched(current, c.err);
  }

  // At version 24 the refusal comes after the schema step brought it to 25;
  // nothing of the migration is there yet.
  ScratchDatabase older;
  prepare(older);
  older.exec(cases[0].alter);
  older.exec("ALTER TABLE knowledge_vectors DROP COLUMN content_hash, DROP COLUMN model;"
             "DELETE FROM schema_migrations WHERE version = 25");
  ProcessResult r = migrate(older);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ferrowain: " + cases[0].err + "\n");
  EXPECT_EQ(older.scalar("SELECT max(version) FROM schema_migrations"), "25");
  EXPECT_EQ(older.scalar("SELECT to_regclass('migration_table_state') IS NULL"), "t");
  EXPECT_EQ(older.scalar("SELECT count(*) FROM projects"), "0");
}

// After a verified run a change in the target fails the next run's
// verification, and the control row then shows no success.
TEST_F(MigrateRefusal, FailedRerunLeavesNoEarlierSuccess) {
  ScratchDatabase db;
  ProcessResult first = migrate(db);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(db.scalar("SELECT (finished_at IS NOT NULL) || '|' || (verified_at IS NOT NULL) || '|' || "
                      "(report IS NOT NULL) FROM migration_control"),
            "true|true|true");
  db.exec("UPDATE todos SET payload = payload || ' ' WHERE conversation_id = (SELECT min(conversation_id) FROM todos)");
  ProcessResult again = migrate(db);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.rfind("ferrowain: 表 todos 校验不符：", 0), 0u) << again.err;
  EXPECT_EQ(db.scalar("SELECT (finished_at IS NULL) || '|' || (verified_at IS NULL) || '|' || (report IS NULL) "
                      "FROM migration_control"),
            "true|true|true");

  // Put right, the next run verifies and records its success again.
  db.exec("UPDATE todos SET payload = rtrim(payload, ' ') WHERE conversation_id = (SELECT min(conversation_id) FROM todos)");
  ProcessResult fixed = migrate(db);
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_EQ(db.scalar("SELECT verified_at IS NOT NULL AND report IS NOT NULL FROM migration_control"), "t");
}

}  // namespace
}  // namespace ferrowain
