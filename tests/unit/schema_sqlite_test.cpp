// The "sqlite" side of the registry, applied to real SQLite files: the
// resulting catalogue, the full-text triggers, the constraints and the data
// changes of versions 2 and 18, and the down lists.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/error.h"
#include "sql/sqlite.h"
#include "store/schema/registry.h"
#include "store/sqlite_migrate.h"
#include "support/temp_dir.h"
#include "unit/schema_expected.h"

namespace ferrowain::store {
namespace {

using sql::SqliteDb;
namespace expected = testing::expected;

// Every row of a query as text, columns joined by "|", NULL as "<null>".
std::vector<std::string> rows(SqliteDb& db, const std::string& query) {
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

// One string with line breaks lets a failed comparison show which lines differ instead of two long
// vectors.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Applies the "sqlite" up lists of the versions above `from` up to `to` in
// one transaction and records each version, as the store's runner does.
void applyUp(SqliteDb& db, int64_t to, int64_t from = 0) {
  // A statement that fails throws past the COMMIT and leaves the transaction open, so a caller
  // that expects the failure must roll back itself.
  db.exec("BEGIN");
  db.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
          "applied_at TEXT NOT NULL)");
  for (const Migration& m : migrations()) {
    // from is excluded and to is included: applyUp(db, 2, 1) runs version 2 alone and expects
    // version 1 to be in place.
    if (m.version <= from || m.version > to) continue;
    for (const auto& s : m.up.at("sqlite")) withPrefix(cat("v", m.version, ": "), [&] { db.exec(s); });
    sql::SqliteStmt ins = db.prepare("INSERT INTO schema_migrations(version,name,applied_at) VALUES(?,?,?)");
    // The time is fixed, so a comparison with the runner's table has to leave applied_at out.
    ins.bind(1, m.version).bind(2, m.name).bind(3, "2026-01-01T00:00:00Z");
    ins.step();
  }
  db.exec("COMMIT");
}

// Applies the down lists from version `from` back to version `to` + 1.
void applyDown(SqliteDb& db, int64_t from, int64_t to) {
  db.exec("BEGIN");
  const auto& all = migrations();
  // Newest first, because each down list expects the schema that its own up list left behind.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    // from is included and to is not: applyDown(db, 25, 1) runs 25 down to 2. The baseline has no
    // down lists, so with to below 1 the lookup of "sqlite" would throw.
    if (it->version > from || it->version <= to) continue;
    for (const auto& s : it->down.at("sqlite")) withPrefix(cat("down v", it->version, ": "), [&] { db.exec(s); });
    db.exec(cat("DELETE FROM schema_migrations WHERE version = ", it->version));
  }
  db.exec("COMMIT");
}

std::string sqliteType(expected::Type t) {
  switch (t) {
    case expected::Type::Text: return "TEXT";
    case expected::Type::Real: return "REAL";
    case expected::Type::Blob: return "BLOB";
    // Types without a case of their own, Serial among them, are INTEGER in SQLite.
    default: return "INTEGER";
  }
}

// One table as the catalogue pragmas describe it, one line per fact.
std::vector<std::string> describeTable(SqliteDb& db, const std::string& table) {
  std::vector<std::string> out;
  // pk is the column's place in the primary key counting from 1, or 0 outside it.
  // expectedDescription computes the same number.
  for (const auto& r : rows(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')"))
    out.push_back("column " + r);
  std::vector<std::string> indexes;
  for (const auto& r : rows(db, "SELECT name, \"unique\", origin, partial FROM pragma_index_list('" + table + "')")) {
    std::string name = r.substr(0, r.find('|'));
    std::string cols;
    // Ordered by seqno because the order of an index's columns is part of what it is.
    for (const auto& c : rows(db, "SELECT name FROM pragma_index_info('" + name + "') ORDER BY seqno"))
      cols += (cols.empty() ? "" : ", ") + c;
    // A row such as "idx_a|1|c|0" has its first bar at 5, so the unique flag is at 6 and the
    // origin starts at 8.
    std::string origin = r.substr(r.find('|') + 3);  // "origin|partial"
    std::string unique = r.substr(r.find('|') + 1, 1);
    // SQLite marks an index as pk for a primary key, u for a UNIQUE constraint and c for CREATE
    // INDEX. The first two have generated names, so they are described by their columns alone.
    if (origin.rfind("pk", 0) == 0) {
      indexes.push_back("primary key index (" + cols + ")");
    } else if (origin.rfind("u", 0) == 0) {
      indexes.push_back("unique (" + cols + ")");
    } else {
      std::string where;
      auto sqlRows = rows(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'");
      std::string sqlText = sqlRows.empty() ? "" : sqlRows[0];
      auto at = sqlText.find(" WHERE ");
      if (at != std::string::npos) where = " where " + sqlText.substr(at + 7);
      indexes.push_back("index " + name + " (" + cols + ")" + (unique == "1" ? " unique" : "") + where);
    }
  }
  // Sorted here and in expectedDescription, so the order in which indexes were created does not
  // matter.
  std::sort(indexes.begin(), indexes.end());
  out.insert(out.end(), indexes.begin(), indexes.end());
  for (const auto& r : rows(db, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" + table + "')"))
    out.push_back("foreign key " + r);
  return out;
}

// The same description built from the hand-written catalogue.
std::vector<std::string> expectedDescription(const expected::Table& t) {
  std::vector<std::string> out;
  for (const auto& c : t.columns) {
    if (c.pgOnly) continue;
    auto pk = std::find(t.primaryKey.begin(), t.primaryKey.end(), c.name);
    // With a primary key of (a, b), column b gets 2 and a column outside the key gets 0.
    std::size_t pkPos = pk == t.primaryKey.end() ? 0 : static_cast<std::size_t>(pk - t.primaryKey.begin()) + 1;
    out.push_back(cat("column ", c.name, "|", sqliteType(c.type), "|", c.notNull ? 1 : 0, "|",
                      c.dflt.empty() ? "<null>" : c.dflt, "|", pkPos));
  }
  std::vector<std::string> indexes;
  // An INTEGER PRIMARY KEY is the rowid itself and has no index of its own.
  bool rowidKey = t.primaryKey.size() == 1 && t.columns.front().type == expected::Type::Serial;
  // Looks at the first column for the Serial type, so a catalogue table with a generated key must
  // list that column first.
  if (!rowidKey) {
    std::string cols;
    for (const auto& k : t.primaryKey) cols += (cols.empty() ? "" : ", ") + k;
    indexes.push_back("primary key index (" + cols + ")");
  }
  for (const auto& u : t.uniques) {
    std::string cols;
    for (const auto& k : u) cols += (cols.empty() ? "" : ", ") + k;
    indexes.push_back("unique (" + cols + ")");
  }
  for (const auto& i : t.indexes) {
    if (i.pgOnlyGin) continue;
    indexes.push_back("index " + i.name + " (" + i.columns + ")" + (i.unique ? " unique" : "") +
                      (i.where.empty() ? "" : " where " + i.where));
  }
  std::sort(indexes.begin(), indexes.end());
  out.insert(out.end(), indexes.begin(), indexes.end());
  // CASCADE is expected for every foreign key, so one declared with another action shows up as a
  // difference.
  for (const auto& f : t.foreignKeys) out.push_back("foreign key " + f.column + "|" + f.refTable + "|" + f.refColumn + "|CASCADE");
  return out;
}

// Every table, index and trigger of the file, described, for comparing
// two schemas as a whole.
std::vector<std::string> describeSchema(SqliteDb& db) {
  std::vector<std::string> out;
  for (const auto& t : rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    out.push_back("table " + t);
    auto d = describeTable(db, t);
    out.insert(out.end(), d.begin(), d.end());
  }
  // A trigger is described by name and table only. The runner comparison covers its body, through
  // the stored SQL text.
  for (const auto& r : rows(db, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"))
    out.push_back("trigger " + r);
  return out;
}

// Gives each test a fresh, empty database file, and the test itself brings it to the version it
// needs. db_ is declared after dir_ and so destroyed first, which closes the file before its
// directory goes.
class SchemaSqlite : public ::testing::Test {
 protected:
  void SetUp() override { db_ = SqliteDb::open(dir_.file("backend.db"), SqliteDb::Mode::Create); }
  testing::TempDir dir_;
  SqliteDb db_;
};

TEST_F(SchemaSqlite, FullSchemaHasTheFortyTwoTablesAndTheEngineTables) {
  migrateSqlite(db_);
  std::vector<std::string> want;
  for (const auto& t : expected::tables()) want.push_back(t.name);
  // A table added to the catalogue must be counted here as well as in the test's name.
  ASSERT_EQ(want.size(), 42u);
  // The version table, the auto-increment bookkeeping, and the full-text
  // table with the shadow tables its module keeps (no content table: the
  // text is read from knowledge).
  for (const char* extra : {"schema_migrations", "sqlite_sequence", "knowledge_fts", "knowledge_fts_config",
                            "knowledge_fts_data", "knowledge_fts_docsize", "knowledge_fts_idx"})
    want.push_back(extra);
  // std::sort and SQLite's default ORDER BY both compare bytes, so the two lists line up.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rows(db_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), want);
  EXPECT_EQ(rows(db_, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (std::vector<std::string>{"knowledge_ad|knowledge", "knowledge_ai|knowledge"}));
  // The version is the primary key, so 25 different rows between 1 and 25 leave no gap.
  EXPECT_EQ(rows(db_, "SELECT COUNT(*), MIN(version), MAX(version) FROM schema_migrations"),
            std::vector<std::string>{"25|1|25"});
  // Version 4 does nothing in SQLite but is still recorded, so the numbering stays the same in
  // both dialects.
  EXPECT_EQ(rows(db_, "SELECT name FROM schema_migrations WHERE version = 4"), std::vector<std::string>{"pg_fulltext"});
  EXPECT_EQ(rows(db_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST_F(SchemaSqlite, EveryTableMatchesTheCatalogue) {
  migrateSqlite(db_);
  for (const auto& t : expected::tables()) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(joined(describeTable(db_, t.name)), joined(expectedDescription(t)));
  }
}

TEST_F(SchemaSqlite, RunnerAndStatementByStatementBuildTheSameSchema) {
  migrateSqlite(db_);
  testing::TempDir other;
  SqliteDb manual = SqliteDb::open(other.file("manual.db"), SqliteDb::Mode::Create);
  applyUp(manual, 25);
  EXPECT_EQ(joined(describeSchema(db_)), joined(describeSchema(manual)));
  // Compares the stored statements too, which catches what the descriptions leave out, such as
  // trigger bodies. Automatic indexes have no text and read as <null> on both sides.
  EXPECT_EQ(rows(db_, "SELECT sql FROM sqlite_master ORDER BY name"), rows(manual, "SELECT sql FROM sqlite_master ORDER BY name"));
  EXPECT_EQ(rows(db_, "SELECT version, name FROM schema_migrations ORDER BY version"),
            rows(manual, "SELECT version, name FROM schema_migrations ORDER BY version"));
}

TEST_F(SchemaSqlite, OnlyTheAuditIdsAutoIncrement) {
  migrateSqlite(db_);
  EXPECT_EQ(rows(db_, "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE '%AUTOINCREMENT%' ORDER BY name"),
            (std::vector<std::string>{"audit_events", "command_audit"}));
  // A row without an id gets one above the highest ever used, even after
  // that row is gone.
  db_.exec("INSERT INTO command_audit(id, time, command_id, state, payload) VALUES(40, 't', 'c', 's', '{}')");
  db_.exec("DELETE FROM command_audit");
  db_.exec("INSERT INTO command_audit(time, command_id, state, payload) VALUES('t', 'c', 's', '{}')");
  EXPECT_EQ(rows(db_, "SELECT id FROM command_audit"), std::vector<std::string>{"41"});
  // audit_events is missing here because SQLite adds a table to sqlite_sequence with its first
  // inserted row.
  EXPECT_EQ(rows(db_, "SELECT name, seq FROM sqlite_sequence ORDER BY name"), std::vector<std::string>{"command_audit|41"});
}

TEST_F(SchemaSqlite, FullTextIndexFollowsInsertsAndDeletes) {
  migrateSqlite(db_);
  db_.exec("INSERT INTO knowledge(id, source, title, chunk, created_at) VALUES('k1', 'doc', 'Harbour notes', "
           "'the lighthouse keeper logs every ship', 't')");
  db_.exec("INSERT INTO knowledge(id, source, title, chunk, created_at) VALUES('k2', 'doc', 'Garden', "
           "'tomatoes need sun', 't')");
  // Ends at MATCH so that each check adds its own term. Results go through the shared rowid, since
  // the index keeps no copy of the text.
  const std::string find =
      "SELECT k.id FROM knowledge_fts f JOIN knowledge k ON k.rowid = f.rowid WHERE knowledge_fts MATCH ";
  EXPECT_EQ(rows(db_, find + "'lighthouse'"), std::vector<std::string>{"k1"});
  EXPECT_EQ(rows(db_, find + "'title:garden'"), std::vector<std::string>{"k2"});
  db_.exec("DELETE FROM knowledge WHERE id = 'k1'");
  // Asks the index alone: the join in find would hide a stale entry, because the knowledge row it
  // points to is already gone.
  EXPECT_TRUE(rows(db_, "SELECT rowid FROM knowledge_fts WHERE knowledge_fts MATCH 'lighthouse'").empty());
  EXPECT_EQ(rows(db_, find + "'tomatoes'"), std::vector<std::string>{"k2"});
  // A command to FTS5, not a row: it checks the index, and an inconsistency would come back as an
  // error from exec.
  db_.exec("INSERT INTO knowledge_fts(knowledge_fts) VALUES('integrity-check')");
}

TEST_F(SchemaSqlite, ConstraintsAndDefaults) {
  migrateSqlite(db_);
  db_.exec("PRAGMA foreign_keys = ON");
  for (const auto& c : expected::behaviourCases()) {
    SCOPED_TRACE(c.name);
    // Each case starts from the empty migrated schema, because whatever it writes is undone at the
    // end of the loop.
    db_.exec("SAVEPOINT behaviour");
    // Kept outside the try, so a broken setup fails the test and is not mistaken for the refusal a
    // case expects.
    for (const auto& s : c.setup) db_.exec(s);
    bool ok = true;
    std::string error;
    try {
      db_.exec(c.statement);
    } catch (const Error& e) {
      ok = false;
      error = e.what();
    }
    EXPECT_EQ(ok, c.succeeds) << error;
    if (ok && !c.check.empty()) {
      EXPECT_EQ(joined(rows(db_, c.check)), c.want);
    }
    db_.exec("ROLLBACK TO behaviour");
    // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE ends it, so the next
    // case does not nest inside it.
    db_.exec("RELEASE behaviour");
  }
}

TEST_F(SchemaSqlite, IntegersAreNotLimitedTo32Bits) {
  // The source side holds 64-bit values that a PostgreSQL INTEGER cannot.
  migrateSqlite(db_);
  // 2147483648 is 2^31, one more than a signed 32-bit integer holds.
  db_.exec("INSERT INTO llm_usage_daily(owner, day, tokens) VALUES('alice', '2026-01-01', 2147483648)");
  EXPECT_EQ(rows(db_, "SELECT tokens FROM llm_usage_daily"), std::vector<std::string>{"2147483648"});
}

TEST_F(SchemaSqlite, Version2RenumbersEventsPerConversation) {
  // Stops at the baseline, where seq is one number for the whole table, and mixes two
  // conversations: A has 3 and 5, B has 4, 9 and 10.
  applyUp(db_, 1);
  for (auto [conv, seq] : std::vector<std::pair<const char*, int>>{{"A", 3}, {"B", 4}, {"A", 5}, {"B", 9}, {"B", 10}})
    db_.exec(cat("INSERT INTO events(seq, conversation_id, ts, v, type, payload) VALUES(", seq, ", '", conv,
                 "', 't', 1, 'x', 'old ", seq, "')"));
  db_.exec("INSERT INTO settings(scope, \"values\") VALUES('ui', '{\"theme\":\"dark\"}')");
  applyUp(db_, 2, 1);
  // The payload carries the old number, so it shows that order was kept: A's 5 becomes 2 and B's 9
  // becomes 2.
  EXPECT_EQ(rows(db_, "SELECT conversation_id, seq, payload FROM events ORDER BY conversation_id, seq"),
            (std::vector<std::string>{"A|1|old 3", "A|2|old 5", "B|1|old 4", "B|2|old 9", "B|3|old 10"}));
  // A setting from before owners existed gets the empty owner, so the joined row begins with a
  // bar.
  EXPECT_EQ(rows(db_, "SELECT owner, scope, \"values\" FROM settings"),
            std::vector<std::string>{"|ui|{\"theme\":\"dark\"}"});
  // The old index went with the old table; the new key covers the same columns.
  EXPECT_TRUE(rows(db_, "SELECT name FROM sqlite_master WHERE name = 'idx_events_conv'").empty());
  // seq is no longer generated: an event must name its number.
  EXPECT_THROW(db_.exec("INSERT INTO events(conversation_id, ts, v, type) VALUES('A', 't', 1, 'x')"), Error);
}

TEST_F(SchemaSqlite, Version18TakesTheOwnerFromThePayloadActor) {
  // Version 17 is the last one without the owner column, so these rows exist before the fill in
  // version 18 runs.
  applyUp(db_, 17);
  struct Row {
    const char* payload;
    const char* want;
  };
  const std::vector<Row> cases = {
      {R"({"actor":"alice","op":"run"})", "alice"},
      {R"({"op":"run"})", ""},                    // no actor
      {R"({"actor":null})", ""},                  // null actor
      {R"({"meta":{"actor":"eve"}})", ""},        // only the top-level member counts
      {R"({"actor":"李雷"})", "李雷"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Bound as a parameter, so the quotes and non-ASCII text of a payload need no escaping in SQL.
    sql::SqliteStmt st = db_.prepare(
        "INSERT INTO command_audit(id, time, command_id, state, payload) VALUES(?, 't', 'c', 's', ?)");
    st.bind(1, static_cast<int64_t>(i + 1)).bind(2, cases[i].payload);
    st.step();
  }
  applyUp(db_, 18, 17);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].payload);
    EXPECT_EQ(rows(db_, cat("SELECT owner FROM command_audit WHERE id = ", i + 1)),
              std::vector<std::string>{cases[i].want});
  }
  // The fill only touches rows without an owner: run again, it keeps a set one.
  db_.exec(R"(INSERT INTO command_audit(id, time, command_id, state, payload, owner) VALUES(99, 't', 'c', 's', '{"actor":"alice"}', 'bob'))");
  // Index 17 is version 18, and its second statement is the fill. The payload names alice, so
  // losing bob would mean that a set owner was overwritten.
  db_.exec(migrations()[17].up.at("sqlite")[1]);
  EXPECT_EQ(rows(db_, "SELECT owner FROM command_audit WHERE id = 99"), std::vector<std::string>{"bob"});
}

TEST_F(SchemaSqlite, Version18FailsAndRollsBackOnAPayloadThatIsNotJson) {
  applyUp(db_, 17);
  db_.exec("INSERT INTO command_audit(time, command_id, state, payload) VALUES('t', 'c', 's', 'not json')");
  EXPECT_THROW(applyUp(db_, 18, 17), Error);
  // applyUp threw before its COMMIT, so the transaction is still open. SQLite undoes schema
  // changes as well, which is why the owner column is gone below.
  db_.exec("ROLLBACK");
  EXPECT_EQ(rows(db_, "SELECT MAX(version) FROM schema_migrations"), std::vector<std::string>{"17"});
  EXPECT_TRUE(rows(db_, "SELECT name FROM pragma_table_info('command_audit') WHERE name = 'owner'").empty());
}

TEST_F(SchemaSqlite, DownListsLeadBackToTheBaselineAndUpAgain) {
  applyUp(db_, 25);
  // Taken before going down, as the reference for the second climb.
  std::vector<std::string> full = describeSchema(db_);
  applyDown(db_, 25, 1);

  testing::TempDir other;
  SqliteDb baseline = SqliteDb::open(other.file("v1.db"), SqliteDb::Mode::Create);
  applyUp(baseline, 1);
  // Compared with a database that never went past version 1, so any table, index, column or
  // trigger the down lists leave behind shows up.
  EXPECT_EQ(joined(describeSchema(db_)), joined(describeSchema(baseline)));
  EXPECT_EQ(rows(db_, "SELECT version FROM schema_migrations"), std::vector<std::string>{"1"});

  // Climbing again from the lowered schema shows that nothing left over collides with the up
  // lists, whose added columns and work tables have no guard in SQLite.
  applyUp(db_, 25, 1);
  EXPECT_EQ(joined(describeSchema(db_)), joined(full));
}

TEST_F(SchemaSqlite, Version2DownKeepsOnlySharedSettings) {
  applyUp(db_, 2);
  // Both rows have the scope 'ui'; the one with the empty owner is the one that must come back.
  db_.exec("INSERT INTO settings(owner, scope, \"values\") VALUES('', 'ui', 'shared'), ('alice', 'ui', 'mine')");
  db_.exec("INSERT INTO events(conversation_id, seq, ts, v, type) VALUES('A', 1, 't', 1, 'x'), ('B', 1, 't', 1, 'y')");
  applyDown(db_, 2, 1);
  EXPECT_EQ(rows(db_, "SELECT scope, \"values\" FROM settings"), std::vector<std::string>{"ui|shared"});
  // Both events were number 1 in their own conversation. Going down makes seq unique over the
  // whole table again, so B's event becomes 2.
  EXPECT_EQ(rows(db_, "SELECT seq, conversation_id FROM events ORDER BY seq"), (std::vector<std::string>{"1|A", "2|B"}));
}

}  // namespace
}  // namespace ferrowain::store
