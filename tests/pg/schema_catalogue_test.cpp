// The "postgres" side of the registry, applied to real PostgreSQL
// databases: the live catalogue compared with the hand-written one, the
// search structures, serial sequences, constraints, the data changes of
// versions 2 and 18, version 25 without the vector extension, and the down
// lists.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <map>
#include <memory>

#include "common/error.h"
#include "store/schema/registry.h"
#include "store/store.h"
#include "support/pg_fixture.h"
#include "support/temp_dir.h"
#include "unit/schema_expected.h"

namespace ferrowain::store {
namespace {

namespace expected = testing::expected;

// One libpq connection for a test: statements run in order on it, so a
// test controls its own transactions.
class Session {
 public:
  // The handle goes into conn_ before the status is checked, because PQconnectdb hands back an
  // object to be freed even when connecting fails. A throw from this body still destroys conn_,
  // which closes it.
  explicit Session(const std::string& dsn) : conn_(PQconnectdb(dsn.c_str())) {
    if (PQstatus(conn_.get()) != CONNECTION_OK) throw Error(oneLine(PQerrorMessage(conn_.get())));
    // libpq prints notices to stderr by default. Dropping them keeps the test output free of lines
    // such as the one CREATE TABLE IF NOT EXISTS raises for an existing table.
    PQsetNoticeProcessor(conn_.get(), [](void*, const char*) {}, nullptr);
  }

  // Without params the string may hold several statements separated by semicolons; with params the
  // server accepts only one.
  void exec(const std::string& sql, const std::vector<std::string>& params = {}) { run(sql, params); }

  // Each row becomes one string with its columns joined by "|", so expectations are plain
  // literals. A NULL reads "<null>" and an empty text reads as nothing: ('a', NULL, '') gives
  // "a|<null>|". A "|" inside a value is not escaped.
  std::vector<std::string> rows(const std::string& sql, const std::vector<std::string>& params = {}) {
    Result r = run(sql, params);
    std::vector<std::string> out;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      std::string row;
      for (int j = 0; j < PQnfields(r.get()); ++j) {
        if (j) row += "|";
        // PQgetvalue returns an empty string for NULL too, so only PQgetisnull tells the two
        // apart.
        row += PQgetisnull(r.get(), i, j) ? "<null>" : PQgetvalue(r.get(), i, j);
      }
      out.push_back(row);
    }
    return out;
  }

 private:
  struct ConnCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  struct ResultCloser {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  using Result = std::unique_ptr<PGresult, ResultCloser>;

  // Parameters travel as text and the server infers their types, since no type list is passed. The
  // pointers in values borrow from params, which outlives the call. A std::string cannot stand for
  // NULL, so a test that needs NULL writes it in the SQL.
  Result run(const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    Result r(params.empty() ? PQexec(conn_.get(), sql.c_str())
                            : PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                                           values.data(), nullptr, nullptr, 0));
    // For several statements in one string PQexec returns the last result, or the error that
    // stopped the string. A null result also reads as a fatal error and throws.
    auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw Error(oneLine(PQresultErrorMessage(r.get())));
    return r;
  }

  // Sole owner of the connection, which makes Session move-only. Closing it ends the server
  // session, and a transaction still open is rolled back.
  std::unique_ptr<PGconn, ConnCloser> conn_;
};

// One multi-line string instead of a vector lets a failed EXPECT_EQ show which lines differ.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Applies the "postgres" up lists of the versions above `from` up to `to`
// in one transaction, recording each version; a failure rolls it all back.
void applyUp(Session& s, int64_t to, int64_t from = 0) {
  s.exec("BEGIN");
  try {
    // Created inside the transaction, so a failed first run leaves not even this table. IF NOT
    // EXISTS serves later calls, such as applyUp(s, 18, 17) after applyUp(s, 17).
    s.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
           "applied_at TEXT NOT NULL)");
    for (const Migration& m : migrations()) {
      // The range excludes `from` and includes `to`: (s, 18, 17) runs version 18 alone, and (s,
      // 25, 1) runs 2 to 25.
      if (m.version <= from || m.version > to) continue;
      // The prefix puts the version into the error text, so a failing statement can be traced to
      // its migration.
      for (const auto& stmt : m.up.at("postgres")) withPrefix(cat("v", m.version, ": "), [&] { s.exec(stmt); });
      s.exec("INSERT INTO schema_migrations(version,name,applied_at) VALUES($1,$2,$3)",
             {std::to_string(m.version), m.name, "2026-01-01T00:00:00Z"});
    }
    s.exec("COMMIT");
  } catch (...) {
    // After an error PostgreSQL refuses every statement until the transaction ends. The rollback
    // makes the session usable again, which the test of the non-JSON payload relies on when it
    // queries the same session afterwards.
    s.exec("ROLLBACK");
    throw;
  }
}

// Undoes versions from `from` down to just above `to`, newest first, because a later version may
// build on an earlier one. With 25 and 1 it runs 25 to 2 and leaves version 1 applied, its row in
// schema_migrations included.
void applyDown(Session& s, int64_t from, int64_t to) {
  s.exec("BEGIN");
  const auto& all = migrations();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->version > from || it->version <= to) continue;
    for (const auto& stmt : it->down.at("postgres")) withPrefix(cat("down v", it->version, ": "), [&] { s.exec(stmt); });
    s.exec("DELETE FROM schema_migrations WHERE version = $1", {std::to_string(it->version)});
  }
  s.exec("COMMIT");
}

// One table as the live catalogue describes it: columns in order, then
// its constraints and the indexes that back no constraint.
std::vector<std::string> describeTable(Session& s, const std::string& table) {
  // The lines built here must match expectedDescription character for character, including the
  // order of the three groups. A column line reads name, type, 1 for NOT NULL, default, generated,
  // for example "column id|text|1|<null>|NEVER".
  std::vector<std::string> out;
  for (const auto& r : s.rows("SELECT column_name, data_type, CASE is_nullable WHEN 'NO' THEN 1 ELSE 0 END, "
                              "coalesce(column_default, '<null>'), is_generated FROM information_schema.columns "
                              "WHERE table_schema = current_schema() AND table_name = $1 ORDER BY ordinal_position",
                              {table}))
    out.push_back("column " + r);
  // Turns an array of column numbers into names. WITH ORDINALITY keeps the order of the key, so a
  // key on (b, a) does not read like one on (a, b).
  const std::string cols =
      "(SELECT string_agg(a.attname, ', ' ORDER BY k.ord) FROM unnest(%s) WITH ORDINALITY k(attnum, ord) "
      "JOIN pg_attribute a ON a.attrelid = %s AND a.attnum = k.attnum)";
  // The first placeholder is the key array, the second the relation. The second find works because
  // the first placeholder is already replaced by then.
  auto colsOf = [&](const char* keys, const char* rel) {
    std::string q = cols;
    q.replace(q.find("%s"), 2, keys);
    q.replace(q.find("%s"), 2, rel);
    return q;
  };
  // Each line reads kind, columns, referenced table, referenced columns, delete action. Keys that
  // reference nothing leave the last three empty, as in "primary key|id|||". An unexpected kind or
  // delete action shows up as "other" with its letter, so it fails the comparison instead of
  // vanishing.
  std::vector<std::string> constraints;
  for (const auto& r : s.rows("SELECT CASE c.contype WHEN 'p' THEN 'primary key' WHEN 'u' THEN 'unique' "
                              "WHEN 'f' THEN 'foreign key' ELSE 'other ' || c.contype::text END, " +
                                  colsOf("c.conkey", "c.conrelid") + ", CASE WHEN c.confrelid = 0 THEN '' ELSE c.confrelid::regclass::text END, " +
                                  "coalesce(" + colsOf("c.confkey", "c.confrelid") +
                                  ", ''), CASE c.confdeltype WHEN 'c' THEN 'CASCADE' WHEN ' ' THEN '' "
                                  "ELSE 'other ' || c.confdeltype::text END "
                                  "FROM pg_constraint c WHERE c.conrelid = $1::regclass",
                              {table}))
    constraints.push_back(r);
  // The query has no ORDER BY. Sorting here uses the same byte order as the sort in
  // expectedDescription, whatever the collation of the database.
  std::sort(constraints.begin(), constraints.end());
  out.insert(out.end(), constraints.begin(), constraints.end());
  // Indexes that back a primary key or unique constraint are left out, since the constraint lines
  // already cover them. Double quotes are stripped because the server quotes some names and the
  // expected text has none.
  for (const auto& r : s.rows("SELECT replace(pg_get_indexdef(i.indexrelid), '\"', '') FROM pg_index i "
                              "JOIN pg_class ic ON ic.oid = i.indexrelid WHERE i.indrelid = $1::regclass "
                              "AND NOT EXISTS (SELECT 1 FROM pg_constraint c WHERE c.conindid = i.indexrelid) "
                              "ORDER BY ic.relname",
                              {table}))
    out.push_back(r);
  return out;
}

// The names are those information_schema prints, not those of the DDL: a serial column is a plain
// integer there and shows its nature only through its default.
std::string pgType(expected::Type t) {
  switch (t) {
    case expected::Type::Text: return "text";
    case expected::Type::Integer: return "integer";
    case expected::Type::Flag: return "boolean";
    case expected::Type::EventSeq: return "bigint";
    case expected::Type::Real: return "double precision";
    case expected::Type::Blob: return "bytea";
    case expected::Type::Serial: return "integer";
    case expected::Type::TsVector: return "tsvector";
  }
  // Reached only for a value outside the enumerators; it matches no real type name, so the
  // comparison would fail.
  return "?";
}

// Writes a default the way the server prints it back. Serial comes first because its default
// follows from the names: column id of command_audit gives
// nextval('command_audit_id_seq'::regclass). A text default must already carry its SQL quotes,
// since only the cast is appended: '' becomes ''::text.
std::string pgDefault(const expected::Table& t, const expected::Column& c) {
  if (c.type == expected::Type::Serial) return "nextval('" + t.name + "_" + c.name + "_seq'::regclass)";
  if (c.dflt.empty()) return "<null>";
  if (c.type == expected::Type::Flag) return c.dflt == "1" ? "true" : "false";
  if (c.type == expected::Type::Text) return c.dflt + "::text";
  return c.dflt;
}

// The server reprints a predicate with parentheses and casts, so each form is listed by hand. An
// unlisted predicate throws from at(), so a new partial index needs an entry here.
std::string pgPredicate(const std::string& where) {
  static const std::map<std::string, std::string> forms = {
      {"request_id <> ''", "(request_id <> ''::text)"},
      {"released_at IS NULL", "(released_at IS NULL)"},
  };
  return forms.at(where);
}

// The separator must stay the same as the one string_agg uses in describeTable.
std::string list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::vector<std::string> expectedDescription(const expected::Table& t) {
  std::vector<std::string> out;
  for (const auto& c : t.columns) {
    // PostgreSQL makes primary key columns NOT NULL by itself, so the live catalogue reports 1 for
    // them even where the expected column does not say so.
    bool key = std::find(t.primaryKey.begin(), t.primaryKey.end(), c.name) != t.primaryKey.end();
    out.push_back(cat("column ", c.name, "|", pgType(c.type), "|", (c.notNull || key) ? 1 : 0, "|", pgDefault(t, c),
                      "|", c.type == expected::Type::TsVector ? "ALWAYS" : "NEVER"));
  }
  // The three closing bars stand for the empty referenced table, referenced columns and delete
  // action.
  std::vector<std::string> constraints = {"primary key|" + list(t.primaryKey) + "|||"};
  for (const auto& u : t.uniques) constraints.push_back("unique|" + list(u) + "|||");
  for (const auto& f : t.foreignKeys)
    constraints.push_back("foreign key|" + f.column + "|" + f.refTable + "|" + f.refColumn + "|CASCADE");
  std::sort(constraints.begin(), constraints.end());
  out.insert(out.end(), constraints.begin(), constraints.end());
  // The table is const, so a copy is sorted. The order by name mirrors the ORDER BY ic.relname of
  // the live query.
  std::vector<expected::Index> indexes = t.indexes;
  std::sort(indexes.begin(), indexes.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // Rebuilds the text of pg_get_indexdef, which names the schema; the tables must therefore live
  // in public. The column text is inserted unchanged.
  for (const auto& i : indexes)
    out.push_back(std::string("CREATE ") + (i.unique ? "UNIQUE " : "") + "INDEX " + i.name + " ON public." + t.name +
                  " USING " + (i.pgOnlyGin ? "gin" : "btree") + " (" + i.columns + ")" +
                  (i.where.empty() ? "" : " WHERE " + pgPredicate(i.where)));
  return out;
}

std::vector<std::string> tableNames(Session& s) {
  return s.rows("SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
                "AND table_type = 'BASE TABLE' ORDER BY table_name");
}

// Flattens the whole schema, schema_migrations and sequences included, so that two databases can
// be compared with each other without the hand-written catalogue.
std::vector<std::string> describeSchema(Session& s) {
  std::vector<std::string> out;
  for (const auto& t : tableNames(s)) {
    out.push_back("table " + t);
    auto d = describeTable(s, t);
    out.insert(out.end(), d.begin(), d.end());
  }
  for (const auto& r : s.rows("SELECT sequence_name, data_type FROM information_schema.sequences "
                              "WHERE sequence_schema = current_schema() ORDER BY sequence_name"))
    out.push_back("sequence " + r);
  return out;
}

// Asks whether the server could install the extension, not whether this database has it. The
// expectations that depend on the server branch on this.
bool vectorAvailable(Session& s) {
  return s.rows("SELECT 1 FROM pg_available_extensions WHERE name = 'vector'").size() == 1;
}

class SchemaCatalogue : public testing::PgTest {
 protected:
  Session session() { return Session(db().dsn()); }
  // Brings the database to the newest version the way the tool does:
  // opening the target store runs the schema migration.
  Session openedThroughStore() {
    // Declared before the store, so the directory outlives it. The store is closed before the
    // test's own connection opens; the migrated schema stays in the database.
    testing::TempDir artifacts;
    auto store = openPostgres(db().dsn(), artifacts.file("migrate-artifacts"));
    store->close();
    return session();
  }
};

TEST_F(SchemaCatalogue, FullSchemaHasExactlyTheFortyTwoTables) {
  Session s = openedThroughStore();
  // The expected catalogue does not list the bookkeeping table, so it is added by hand.
  std::vector<std::string> want = {"schema_migrations"};
  for (const auto& t : expected::tables()) want.push_back(t.name);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(tableNames(s), want);
  // version is an integer primary key, so 25 rows between 1 and 25 mean that every version was
  // recorded exactly once.
  EXPECT_EQ(s.rows("SELECT COUNT(*), MIN(version), MAX(version) FROM schema_migrations"),
            std::vector<std::string>{"25|1|25"});
  auto ext = s.rows("SELECT extname FROM pg_extension WHERE extname IN ('pg_trgm', 'vector') ORDER BY extname");
  std::vector<std::string> wantExt = {"pg_trgm"};
  if (vectorAvailable(s)) wantExt.push_back("vector");
  EXPECT_EQ(ext, wantExt);
  // No views, no leftovers of the rebuilds.
  EXPECT_EQ(s.rows("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() "
                   "AND table_type <> 'BASE TABLE'"),
            std::vector<std::string>{"0"});
}

TEST_F(SchemaCatalogue, EveryTableMatchesTheCatalogue) {
  Session s = openedThroughStore();
  bool withVector = vectorAvailable(s);
  for (const auto& t : expected::tables()) {
    SCOPED_TRACE(t.name);
    std::vector<std::string> want = expectedDescription(t);
    if (t.name == "knowledge_vectors" && withVector) {
      // The extra column belongs after the last column and before the constraints, so it goes in
      // front of the first line that does not start with "column". information_schema reports an
      // extension's type as USER-DEFINED.
      auto at = std::find_if(want.begin(), want.end(), [](const auto& l) { return l.rfind("column", 0) != 0; });
      want.insert(at, "column vec_pg|USER-DEFINED|0|<null>|NEVER");
    }
    EXPECT_EQ(joined(describeTable(s, t.name)), joined(want));
  }
}

TEST_F(SchemaCatalogue, StatementByStatementBuildsWhatTheStoreBuilds) {
  Session viaStore = openedThroughStore();
  // Declared before the session on it, so the connection closes before the scratch database is
  // destroyed.
  testing::ScratchDatabase other;
  Session manual(other.dsn());
  applyUp(manual, 25);
  EXPECT_EQ(joined(describeSchema(viaStore)), joined(describeSchema(manual)));
  // applied_at is left out, because applyUp writes a fixed time.
  EXPECT_EQ(viaStore.rows("SELECT version, name FROM schema_migrations ORDER BY version"),
            manual.rows("SELECT version, name FROM schema_migrations ORDER BY version"));
}

TEST_F(SchemaCatalogue, SearchColumnIsGeneratedFromTitleAndChunk) {
  Session s = openedThroughStore();
  EXPECT_EQ(s.rows("SELECT generation_expression FROM information_schema.columns "
                   "WHERE table_name = 'knowledge' AND column_name = 'tsv'"),
            std::vector<std::string>{"to_tsvector('simple'::regconfig, ((COALESCE(title, ''::text) || ' '::text) || "
                                     "COALESCE(chunk, ''::text)))"});
  s.exec("INSERT INTO knowledge(id, source, title, chunk, created_at) VALUES('k1', 'doc', 'Harbour Notes', "
         "'the lighthouse keeper', 't'), ('k2', 'doc', 'Only A Title', '', 't')");
  // Positions run across title and chunk together: harbour 1, notes 2, the 3, lighthouse 4, keeper
  // 5. The 'simple' configuration lowercases words but drops no stop words, so "the" and "a" stay.
  EXPECT_EQ(s.rows("SELECT id, tsv::text FROM knowledge ORDER BY id"),
            (std::vector<std::string>{"k1|'harbour':1 'keeper':5 'lighthouse':4 'notes':2 'the':3",
                                      "k2|'a':2 'only':1 'title':3"}));
  EXPECT_EQ(s.rows("SELECT id FROM knowledge WHERE tsv @@ to_tsquery('simple', 'lighthouse')"),
            std::vector<std::string>{"k1"});
  // The trigram operators come from pg_trgm.
  EXPECT_EQ(s.rows("SELECT id FROM knowledge WHERE chunk % 'lighthouse keeper' ORDER BY id"),
            std::vector<std::string>{"k1"});
  // Nothing may write the generated column.
  EXPECT_THROW(s.exec("UPDATE knowledge SET tsv = NULL"), Error);
}

TEST_F(SchemaCatalogue, TheTwoAuditIdsAreTheOnlySerialColumns) {
  Session s = openedThroughStore();
  EXPECT_EQ(s.rows("SELECT sequence_name, data_type FROM information_schema.sequences "
                   "WHERE sequence_schema = current_schema() ORDER BY sequence_name"),
            (std::vector<std::string>{"audit_events_id_seq|integer", "command_audit_id_seq|integer"}));
  // Each sequence belongs to its id column.
  EXPECT_EQ(s.rows("SELECT pg_get_serial_sequence('command_audit', 'id'), pg_get_serial_sequence('audit_events', 'id')"),
            std::vector<std::string>{"public.command_audit_id_seq|public.audit_events_id_seq"});
  s.exec("INSERT INTO command_audit(time, command_id, state, payload) VALUES('t', 'c', 's', '{}')");
  // Two rows here against one in command_audit show that the sequences count separately: "1" and
  // "1,2".
  s.exec("INSERT INTO audit_events(time, action) VALUES('t', 'a'), ('t', 'b')");
  EXPECT_EQ(s.rows("SELECT (SELECT string_agg(id::text, ',') FROM command_audit), "
                   "(SELECT string_agg(id::text, ',' ORDER BY id) FROM audit_events)"),
            std::vector<std::string>{"1|1,2"});
}

TEST_F(SchemaCatalogue, ConstraintsAndDefaults) {
  Session s = openedThroughStore();
  for (const auto& c : expected::behaviourCases()) {
    SCOPED_TRACE(c.name);
    s.exec("BEGIN");
    // Runs outside the try, so a broken setup throws out of the test and cannot pass for the
    // refusal a case expects.
    for (const auto& stmt : c.setup) s.exec(stmt);
    bool ok = true;
    std::string error;
    try {
      s.exec(c.statement);
    } catch (const Error& e) {
      ok = false;
      error = e.what();
    }
    EXPECT_EQ(ok, c.succeeds) << error;
    // A refused statement has aborted the transaction, so the check query could not run there.
    if (ok && !c.check.empty()) {
      EXPECT_EQ(joined(s.rows(c.check)), c.want);
    }
    // Undoes setup and statement, so no case sees another's rows; ROLLBACK is accepted in an
    // aborted transaction too.
    s.exec("ROLLBACK");
  }
}

TEST_F(SchemaCatalogue, TargetOnlyLimits) {
  // What the SQLite side accepts but the PostgreSQL side refuses, and the
  // values it must keep exactly.
  Session s = openedThroughStore();
  struct Case {
    const char* statement;
    bool succeeds;
  };
  // The integer cases sit at the edges of 32 bits: 2147483647 fits, 2147483648 and -2147483649 are
  // one too far. The event seq 1099511627776 is 2^40 and needs bigint. The last case fails because
  // PostgreSQL does not assign an integer to a boolean column.
  const std::vector<Case> cases = {
      {"INSERT INTO artifacts(id, project_id, name, kind, size, created_at, updated_at) "
       "VALUES('a', 'p', 'n', 'k', 2147483648, 't', 't')", false},
      {"INSERT INTO artifacts(id, project_id, name, kind, size, created_at, updated_at) "
       "VALUES('a', 'p', 'n', 'k', 2147483647, 't', 't')", true},
      {"INSERT INTO llm_usage_daily(owner, day, tokens) VALUES('o', 'd', -2147483649)", false},
      {"INSERT INTO command_audit(id, time, command_id, state, payload) VALUES(2147483648, 't', 'c', 's', '{}')", false},
      {"INSERT INTO events(conversation_id, seq, ts, v, type) VALUES('c', 1099511627776, 't', 1, 'x')", true},
      {"INSERT INTO projects(id, name, created_at, updated_at) VALUES(NULL, 'n', 't', 't')", false},
      {"INSERT INTO conversations(id, project_id, created_at, updated_at, pinned) VALUES('c', 'p', 't', 't', 2)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    s.exec("BEGIN");
    bool ok = true;
    try {
      s.exec(c.statement);
    } catch (const Error&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.succeeds);
    s.exec("ROLLBACK");
  }
  s.exec("INSERT INTO memory_entries(id, owner, scope, typ, content, confidence, created_at, last_accessed) VALUES "
         "('a', 'o', 's', 't', 'x', 2.0, 't', 't'), ('b', 'o', 's', 't', 'x', 1e-7, 't', 't'), "
         "('c', 'o', 's', 't', 'x', 0.1, 't', 't')");
  // Equality with float8 literals shows that the column has double precision: 0.1 stored as a
  // 4-byte real would widen to about 0.1000000015 and compare unequal.
  EXPECT_EQ(s.rows("SELECT id, confidence = 2.0, confidence = 1e-7::float8, confidence = 0.1::float8 "
                   "FROM memory_entries ORDER BY id"),
            (std::vector<std::string>{"a|t|f|f", "b|f|t|f", "c|f|f|t"}));
}

TEST_F(SchemaCatalogue, Version2RenumbersEventsPerConversation) {
  Session s = session();
  applyUp(s, 1);
  // Version 1 numbers events across all conversations, so these have gaps: A holds 3 and 5, B
  // holds 4, 9 and 10. The payload keeps the old number, so the result shows which event got which
  // new one.
  for (auto [conv, seq] : std::vector<std::pair<const char*, int>>{{"A", 3}, {"B", 4}, {"A", 5}, {"B", 9}, {"B", 10}})
    s.exec(cat("INSERT INTO events(seq, conversation_id, ts, v, type, payload) VALUES(", seq, ", '", conv,
               "', 't', 1, 'x', 'old ", seq, "')"));
  s.exec("INSERT INTO settings(scope, \"values\") VALUES('ui', 'dark')");
  applyUp(s, 2, 1);
  EXPECT_EQ(s.rows("SELECT conversation_id, seq, payload FROM events ORDER BY conversation_id, seq"),
            (std::vector<std::string>{"A|1|old 3", "A|2|old 5", "B|1|old 4", "B|2|old 9", "B|3|old 10"}));
  // The leading bar is an empty owner; a NULL would read "<null>".
  EXPECT_EQ(s.rows("SELECT owner, scope, \"values\" FROM settings"), std::vector<std::string>{"|ui|dark"});
  // The global counter of version 1 is gone with its table.
  EXPECT_TRUE(s.rows("SELECT sequence_name FROM information_schema.sequences WHERE sequence_schema = current_schema()")
                  .empty());
  // "t" means the column has no default, so an insert has to supply seq itself.
  EXPECT_EQ(s.rows("SELECT data_type, column_default IS NULL FROM information_schema.columns "
                   "WHERE table_name = 'events' AND column_name = 'seq'"),
            std::vector<std::string>{"bigint|t"});
}

TEST_F(SchemaCatalogue, Version18TakesTheOwnerFromThePayloadActor) {
  Session s = session();
  applyUp(s, 17);
  // Only a string actor at the top level counts. Without one, with a null one or with one nested
  // in another object, the owner is an empty string, not NULL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"actor":"alice","op":"run"})", "alice"},
      {R"({"op":"run"})", ""},
      {R"({"actor":null})", ""},
      {R"({"meta":{"actor":"eve"}})", ""},
      {R"({"actor":"李雷"})", "李雷"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    s.exec("INSERT INTO command_audit(id, time, command_id, state, payload) VALUES($1, 't', 'c', 's', $2)",
           {std::to_string(i + 1), cases[i].first});
  applyUp(s, 18, 17);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(s.rows("SELECT owner FROM command_audit WHERE id = $1", {std::to_string(i + 1)}),
              std::vector<std::string>{cases[i].second});
  }
  s.exec(R"(INSERT INTO command_audit(id, time, command_id, state, payload, owner) VALUES(99, 't', 'c', 's', '{"actor":"alice"}', 'bob'))");
  // Index 17 is version 18, and [1] is the second statement of its list, so reordering that list
  // changes what is tested here. Run again, it must keep 'bob' although the payload names alice.
  s.exec(migrations()[17].up.at("postgres")[1]);
  EXPECT_EQ(s.rows("SELECT owner FROM command_audit WHERE id = 99"), std::vector<std::string>{"bob"});
}

TEST_F(SchemaCatalogue, Version18OnAPayloadThatIsNotJsonRollsBackTheRun) {
  Session s = session();
  applyUp(s, 17);
  s.exec("INSERT INTO command_audit(time, command_id, state, payload) VALUES('t', 'c', 's', 'not json')");
  // Versions 18 to 25 run in one transaction, so the failure leaves the database at 17. Table
  // changes are transactional in PostgreSQL and are undone along with the data.
  EXPECT_THROW(applyUp(s, 25, 17), Error);
  EXPECT_EQ(s.rows("SELECT MAX(version) FROM schema_migrations"), std::vector<std::string>{"17"});
  EXPECT_TRUE(s.rows("SELECT 1 FROM information_schema.columns WHERE table_name = 'command_audit' "
                     "AND column_name = 'owner'")
                  .empty());
  EXPECT_TRUE(s.rows("SELECT 1 FROM information_schema.tables WHERE table_name = 'recovery_holds'").empty());
}

TEST_F(SchemaCatalogue, Version25WithoutTheVectorExtensionStillSucceeds) {
  Session s = session();
  // With the extension at hand version 25 would take the other path, and the expectations below
  // would not hold.
  if (vectorAvailable(s)) GTEST_SKIP() << "this server provides the vector extension";
  applyUp(s, 24);
  applyUp(s, 25, 24);
  EXPECT_EQ(s.rows("SELECT version, name FROM schema_migrations WHERE version = 25"),
            std::vector<std::string>{"25|vector_identity_pgvector"});
  EXPECT_EQ(s.rows("SELECT column_name FROM information_schema.columns WHERE table_name = 'knowledge_vectors' "
                   "ORDER BY ordinal_position"),
            (std::vector<std::string>{"doc_id", "owner", "ref", "dim", "vec", "created_at", "model", "content_hash"}));
  EXPECT_TRUE(s.rows("SELECT 1 FROM pg_extension WHERE extname = 'vector'").empty());
  // The block also keeps the transaction usable: a statement after it works.
  s.exec("BEGIN");
  // Index 24 is version 25, and [2] is the third statement of its list. If its error escaped, the
  // transaction would be aborted and the SELECT 1 below would throw.
  s.exec(migrations()[24].up.at("postgres")[2]);
  EXPECT_EQ(s.rows("SELECT 1"), std::vector<std::string>{"1"});
  s.exec("ROLLBACK");
}

TEST_F(SchemaCatalogue, DownListsLeadBackToTheBaselineAndUpAgain) {
  Session s = session();
  applyUp(s, 25);
  // Taken before going down, as the reference for the schema that the second climb has to reach.
  std::vector<std::string> full = describeSchema(s);
  applyDown(s, 25, 1);

  testing::ScratchDatabase other;
  Session baseline(other.dsn());
  applyUp(baseline, 1);
  // The rebuilt events table keeps the name of the sequence it was created
  // with, so only that name differs from a fresh baseline.
  std::string back = joined(describeSchema(s));
  // 18 is the length of "events_old_seq_seq". The name occurs in the column default and in the
  // sequence line, hence the loop; it ends because the replacement does not contain the searched
  // name.
  for (std::size_t at; (at = back.find("events_old_seq_seq")) != std::string::npos;) back.replace(at, 18, "events_seq_seq");
  EXPECT_EQ(back, joined(describeSchema(baseline)));

  applyUp(s, 25, 1);
  EXPECT_EQ(joined(describeSchema(s)), joined(full));
}

}  // namespace
}  // namespace ferrowain::store
