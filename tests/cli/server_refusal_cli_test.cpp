// A row the server refuses although the snapshot passed every check (a
// constraint, a trigger or an index someone added to the target): the line
// names the table, the constraint and the row's key, on the COPY path, the
// per-row insert of a table that holds rows, and a unique index built after
// the load.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "sql/sqlite.h"
#include "store/store.h"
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

class ServerRefusal : public ::testing::Test {
 public:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    if (!testing::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    snap_ = dir_.file("snap.db");
    std::filesystem::copy_file(testing::cachedSample(1, 3), snap_);
    auto src = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::ReadOnlyQueries);
    auto st = src.prepare("SELECT conversation_id FROM todos ORDER BY conversation_id LIMIT 1 OFFSET 3");
    EXPECT_TRUE(st.step());
    conv_ = std::string(st.columnText(0));
  }
  ProcessResult migrate(const ScratchDatabase& db) {
    return runFerrowain({"migrate", "--source", snap_, "--target", db.dsn(), "--migration-id", "m1", "--jobs", "2"});
  }
  TempDir dir_;
  std::string snap_, conv_;
};

TEST_F(ServerRefusal, TheLineNamesTheTableTheConstraintAndTheRow) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& conv)> added;  // SQL run on the target after its schema step
    bool rowsBeforehand;  // a first run fails, then the table gets a row of someone else's
    std::function<std::string(const std::string& conv)> want;
  } cases[] = {
      {"a check constraint, copied into an empty table",
       [](const std::string& c) { return "ALTER TABLE todos ADD CONSTRAINT todos_hand CHECK (conversation_id <> '" + c + "')"; },
       false,
       [](const std::string& c) {
         return "table todos: insert: 约束 todos_hand，键 conversation_id=\"" + c +
                "\"：new row for relation \"todos\" violates check constraint \"todos_hand\"";
       }},
      {"the same, into a table that holds rows (one insert per row)",
       [](const std::string& c) { return "ALTER TABLE todos ADD CONSTRAINT todos_hand CHECK (conversation_id <> '" + c + "')"; },
       true,
       [](const std::string& c) {
         return "table todos: insert: 约束 todos_hand，键 conversation_id=\"" + c +
                "\"：new row for relation \"todos\" violates check constraint \"todos_hand\"";
       }},
      {"a trigger's exception",
       [](const std::string& c) {
         return "CREATE FUNCTION no_todo() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.conversation_id = '" + c +
                "' THEN RAISE EXCEPTION 'todo refused'; END IF; RETURN NEW; END $$;"
                "CREATE TRIGGER no_todo BEFORE INSERT ON todos FOR EACH ROW EXECUTE FUNCTION no_todo()";
       },
       false, [](const std::string& c) { return "table todos: insert: 键 conversation_id=\"" + c + "\"：todo refused"; }},
      {"a unique index built after the load",
       [](const std::string&) { return "CREATE UNIQUE INDEX hand_uq ON messages (role)"; }, false,
       [](const std::string&) {
         return "table messages: insert: 约束 hand_uq：could not create unique index \"hand_uq\"（Key (role)=(";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase db;
    store::openPostgres(db.dsn(), dir_.file("schema-artifacts"))->close();
    db.exec(c.added(conv_));
    if (c.rowsBeforehand) {
      ASSERT_EQ(migrate(db).status, 1);
      db.exec("INSERT INTO todos (conversation_id, payload) VALUES ('zz-hand', '{}')");
    }
    ProcessResult m = migrate(db);
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.err.rfind("ferrowain: " + c.want(conv_), 0), 0u) << m.err;
    EXPECT_EQ(m.err.find('\n'), m.err.size() - 1) << m.err;
  }
}

}  // namespace
}  // namespace ferrowain
