// The target side of one table: its catalogue, the row copy, the sequences and
// the target scan, on hand-made tables in a scratch database.
#include <gtest/gtest.h>

#include <cmath>

#include "checksum/chain.h"
#include "checksum/value_form.h"
#include "common/digest.h"
#include "common/error.h"
#include "migrate_test_support.h"
#include "source/source_scan.h"
#include "sql/pg_copy.h"
#include "sql/statements.h"
#include "support/error_of.h"
#include "destination/foreign_keys.h"
#include "destination/row_copy.h"
#include "destination/sequences.h"
#include "destination/target_scan.h"
#include "destination/target_table.h"

namespace ferrowain {
namespace {

using target::TargetTable;
using testing::MigratePgTest;
using testing::ScratchDatabase;

using Names = std::vector<std::string>;

using testing::errorOf;

class CatalogueTest : public MigratePgTest {};

TEST_F(CatalogueTest, ColumnsKeysAndBooleans) {
  db().exec(
      "CREATE TABLE knowledge (id TEXT PRIMARY KEY, title TEXT NOT NULL, body TEXT, "
      "  tsv tsvector GENERATED ALWAYS AS (to_tsvector('simple', body)) STORED, pinned BOOLEAN);"
      "CREATE TABLE knowledge_vectors (id TEXT PRIMARY KEY, dim INTEGER, vec_pg REAL[]);"
      "CREATE TABLE settings (owner TEXT NOT NULL DEFAULT '', scope TEXT NOT NULL, \"values\" TEXT NOT NULL, "
      "  PRIMARY KEY (owner, scope));"
      "CREATE TABLE loose (b INTEGER, a TEXT, c BOOLEAN);"
      "CREATE TABLE numbered (n BIGINT PRIMARY KEY, label VARCHAR(10));");
  struct Case {
    std::string table;
    Names columns, keys;
    std::set<std::string> textKeys;
    BoolSet bools;
  } cases[] = {
      {"knowledge", {"body", "id", "pinned", "title"}, {"id"}, {"id"}, {"pinned"}},
      {"knowledge_vectors", {"dim", "id"}, {"id"}, {"id"}, {}},
      {"settings", {"owner", "scope", "values"}, {"owner", "scope"}, {"owner", "scope"}, {}},
      {"loose", {"a", "b", "c"}, {"a", "b", "c"}, {"a"}, {"c"}},
      {"numbered", {"label", "n"}, {"n"}, {}, {}},
  };
  for (const auto& c : cases) {
    TargetTable t = target::readTargetTable(pool(), c.table);
    EXPECT_EQ(t.name, c.table);
    EXPECT_EQ(t.columns, c.columns) << c.table;
    EXPECT_EQ(t.keys, c.keys) << c.table;
    EXPECT_EQ(t.textKeys, c.textKeys) << c.table;
    EXPECT_EQ(t.bools, c.bools) << c.table;
  }
}

// The tables each table references, straight from the catalogue: several
// parents, a reference to itself, a composite key, and a table in another
// schema that plays no part.
TEST_F(CatalogueTest, ForeignKeyParents) {
  db().exec(
      "CREATE TABLE projects (id TEXT PRIMARY KEY);"
      "CREATE TABLE users (id TEXT PRIMARY KEY);"
      "CREATE TABLE conversations (id TEXT PRIMARY KEY, project_id TEXT REFERENCES projects(id), "
      "  owner TEXT REFERENCES users(id), parent TEXT REFERENCES conversations(id), UNIQUE (id, project_id));"
      "CREATE TABLE messages (id TEXT PRIMARY KEY, conversation_id TEXT, project_id TEXT, "
      "  FOREIGN KEY (conversation_id, project_id) REFERENCES conversations(id, project_id));"
      "CREATE SCHEMA other; CREATE TABLE other.x (id TEXT REFERENCES public.projects(id));");
  EXPECT_EQ(target::foreignKeyParents(pool()),
            (std::map<std::string, std::set<std::string>>{
                {"conversations", {"conversations", "projects", "users"}}, {"messages", {"conversations"}}}));
}

TEST_F(CatalogueTest, MissingTable) {
  EXPECT_EQ(errorOf([&] { target::readTargetTable(pool(), "plans"); }), "目标缺表 plans（迁移器未建？）");
}

class CopyTest : public MigratePgTest {
 protected:
  // Copies and returns the target rows as text, ordered by id.
  std::vector<std::string> copyAndRead(const std::string& table, const std::string& select) {
    TargetTable t = target::readTargetTable(pool(), table);
    target::copyRows(pool(), src(), t);
    return db().rows(select);
  }
};

TEST_F(CopyTest, BooleansFromIntegersAndNulls) {
  db().exec("CREATE TABLE flags (id INTEGER PRIMARY KEY, on_ BOOLEAN, n INTEGER)");
  src().exec("CREATE TABLE flags (id INTEGER PRIMARY KEY, on_ INTEGER, n INTEGER);"
             "INSERT INTO flags VALUES (1, 0, 0), (2, 1, 1), (3, 2, 2), (4, NULL, NULL), (5, -9223372036854775808, 5),"
             "  (6, -1, 6), (7, 4294967296, 7);");
  EXPECT_EQ(copyAndRead("flags", "SELECT id, on_, n FROM flags ORDER BY id"),
            (Names{"1|f|0", "2|t|1", "3|t|2", "4|f|<null>", "5|t|5", "6|t|6", "7|t|7"}));
  TargetTable t = target::readTargetTable(pool(), "flags");
  EXPECT_EQ(target::targetScan(pool(), t), sourceScan(src(), "flags", t.columns, t.keys, t.bools));
}

// The copy that fingerprints as it goes must give exactly what a separate
// source scan gives, whatever order the rows sit in on disk and whatever
// shape the flags have, and copy the same rows.
TEST_F(CopyTest, CopyWithChecksumEqualsASeparateSourceScan) {
  db().exec("CREATE TABLE mix (k TEXT PRIMARY KEY, on_ BOOLEAN, b BYTEA, f DOUBLE PRECISION, t TEXT)");
  src().exec("CREATE TABLE mix (k TEXT PRIMARY KEY, on_ INTEGER, b BLOB, f REAL, t TEXT);"
             "INSERT INTO mix VALUES ('ab', 2, x'0001', 2.0, 'x<y'), ('a-b', NULL, x'', 1e-7, NULL),"
             "  ('aB', -3, NULL, -0.0, '中文'), ('a_c', 0, x'ff', 9e999, char(10));");
  TargetTable t = target::readTargetTable(pool(), "mix");
  TableSum scanned = sourceScan(src(), "mix", t.columns, t.keys, t.bools);
  TableSum copied = target::copyRowsWithChecksum(pool(), src(), t);
  EXPECT_EQ(copied, scanned);
  EXPECT_EQ(copied.count, 4);
  EXPECT_EQ(target::targetScan(pool(), t), scanned);
  // Copied again over itself: every row is skipped, the fingerprint is the same.
  EXPECT_EQ(target::copyRowsWithChecksum(pool(), src(), t), scanned);
  EXPECT_EQ(db().scalar("SELECT count(*) FROM mix"), "4");
}

// SQLite keeps any storage class in any column. A value the target column can
// hold as it is goes in so, and the copy, a source scan of a table found done
// (given the same form) and the target scan all see that one value.
TEST_F(CopyTest, ValuesTakenAsTheTargetHoldsThem) {
  db().exec("CREATE TABLE conv (id INTEGER PRIMARY KEY, t TEXT, b BYTEA, n BIGINT, f DOUBLE PRECISION, on_ BOOLEAN)");
  src().exec("CREATE TABLE conv (id INTEGER PRIMARY KEY, t, b, n, f, on_);"
             "INSERT INTO conv VALUES (1, x'e4b8ad', 'abc', 2.0, 3, 5),"
             "  (2, x'', '\\x0102', -0.0, 9007199254740992, NULL),"
             "  (3, 'plain', x'00ff', 7, 0.5, 0),"
             "  (4, NULL, NULL, -9.2233720368547758e18, -9007199254740992, 1),"
             "  (5, NULL, NULL, NULL, 4611686018427387904, NULL), (6, NULL, NULL, NULL, -100000000000000000000, NULL);");
  TargetTable t = target::readTargetTable(pool(), "conv");
  RowForm form = target::rowFormOf(t);
  TableSum copied = target::copyRowsWithChecksum(pool(), src(), t);
  EXPECT_EQ(copied.count, 6);
  EXPECT_EQ(sourceScan(src(), "conv", t.columns, t.keys, t.bools, nullptr, &form), copied);
  EXPECT_EQ(target::targetScan(pool(), t), copied);
  EXPECT_EQ(db().rows("SELECT id, t, encode(b, 'hex'), n, f, on_ FROM conv ORDER BY id"),
            (Names{"1|中|616263|2|3|t", "2||5c7830313032|0|9.007199254740992e+15|f", "3|plain|00ff|7|0.5|f",
                   "4|<null>|<null>|-9223372036854775808|-9.007199254740992e+15|t", "5|<null>|<null>|<null>|4.611686018427388e+18|f",
                   "6|<null>|<null>|<null>|-1e+20|f"}));
}

// A value the target column could never give back fails the table before
// anything of it is committed, naming the column, the source's storage class
// and the row's key.
TEST_F(CopyTest, ValuesTheTargetCannotHoldFailTheTable) {
  struct Case {
    std::string type, value, want;
  } cases[] = {
      {"BOOLEAN", "'yes'", "列 v（boolean）不能原样保存源值：TEXT 值不是整数，键 id=2"},
      {"BOOLEAN", "'true'", "列 v（boolean）不能原样保存源值：TEXT 值不是整数，键 id=2"},
      {"BOOLEAN", "0.5", "列 v（boolean）不能原样保存源值：REAL 值不是整数，键 id=2"},
      {"BOOLEAN", "1.0", "列 v（boolean）不能原样保存源值：REAL 值不是整数，键 id=2"},
      {"BOOLEAN", "x'01'", "列 v（boolean）不能原样保存源值：BLOB 值不是整数，键 id=2"},
      {"TEXT", "x'ff61'", "列 v（text）不能原样保存源值：BLOB 值不是有效的 UTF-8 文本，键 id=2"},
      {"TEXT", "x'6100'", "列 v（text）不能原样保存源值：BLOB 值不是有效的 UTF-8 文本，键 id=2"},
      {"TEXT", "5", "列 v（text）不能原样保存源值：INTEGER 值不是文本，键 id=2"},
      {"TEXT", "0.5", "列 v（text）不能原样保存源值：REAL 值不是文本，键 id=2"},
      {"INTEGER", "'12'", "列 v（integer）不能原样保存源值：TEXT 值不是整数，键 id=2"},
      {"BIGINT", "2.5", "列 v（bigint）不能原样保存源值：REAL 值不是整数，键 id=2"},
      {"BIGINT", "9.3e18", "列 v（bigint）不能原样保存源值：REAL 值不是整数，键 id=2"},
      {"INTEGER", "x'01000000'", "列 v（integer）不能原样保存源值：BLOB 值不是整数，键 id=2"},
      {"DOUBLE PRECISION", "'NaN'", "列 v（double precision）不能原样保存源值：TEXT 值不是数，键 id=2"},
      {"DOUBLE PRECISION", "'0.5'", "列 v（double precision）不能原样保存源值：TEXT 值不是数，键 id=2"},
      {"DOUBLE PRECISION", "x'00'", "列 v（double precision）不能原样保存源值：BLOB 值不是数，键 id=2"},
      {"DOUBLE PRECISION", "9007199254740993",
       "列 v（double precision）不能原样保存源值：INTEGER 值超出双精度数能精确表示的范围，键 id=2"},
      {"BYTEA", "5", "列 v（bytea）不能原样保存源值：INTEGER 值不是字节串，键 id=2"},
      {"BYTEA", "0.5", "列 v（bytea）不能原样保存源值：REAL 值不是字节串，键 id=2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value);
    std::string table = cat("odd", ++n);
    db().exec(cat("CREATE TABLE ", table, " (id INTEGER PRIMARY KEY, v ", c.type, ")"));
    // No declared type: SQLite keeps every value in the class it was given.
    src().exec(cat("CREATE TABLE ", table, " (id INTEGER PRIMARY KEY, v); INSERT INTO ", table, " VALUES (1, NULL), (2, ",
                   c.value, ");"));
    TargetTable t = target::readTargetTable(pool(), table);
    EXPECT_EQ(errorOf([&] { target::copyRowsWithChecksum(pool(), src(), t); }), c.want);
    EXPECT_EQ(db().scalar("SELECT count(*) FROM " + table), "0");
    RowForm form = target::rowFormOf(t);
    EXPECT_EQ(errorOf([&] { sourceScan(src(), table, t.columns, t.keys, t.bools, nullptr, &form); }), c.want);
  }

  // A composite key is named whole, texts quoted on one line.
  db().exec("CREATE TABLE pair (a TEXT, b INTEGER, on_ BOOLEAN, PRIMARY KEY (a, b))");
  src().exec("CREATE TABLE pair (a TEXT, b INTEGER, on_); INSERT INTO pair VALUES ('x\n\"y', 2, 'yes');");
  TargetTable t = target::readTargetTable(pool(), "pair");
  EXPECT_EQ(errorOf([&] { target::copyRows(pool(), src(), t); }),
            "列 on_（boolean）不能原样保存源值：TEXT 值不是整数，键 a=\"x\\n\\\"y\", b=2");
}

// SQLite orders every blob after every text, PostgreSQL orders the same
// bytes among the texts: a key taken from a blob would put the row elsewhere
// in the target's chain, and the table could never verify.
TEST_F(CopyTest, BlobInATextKeyFailsTheTable) {
  struct Case {
    std::string rows, want;
  } cases[] = {
      {"('a', 'x', x'41'), (x'62', 'y', 'b'), ('c', 'z', 'c')", "列 a（text）不能原样保存源值：BLOB 值不是文本，键 a=x'62', b=\"y\""},
      {"('a', x'7a', 'v')", "列 b（text）不能原样保存源值：BLOB 值不是文本，键 a=\"a\", b=x'7a'"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    std::string table = cat("bk", ++n);
    db().exec(cat("CREATE TABLE ", table, " (a TEXT, b TEXT, v TEXT, PRIMARY KEY (a, b))"));
    src().exec(cat("CREATE TABLE ", table, " (a TEXT, b TEXT, v TEXT, PRIMARY KEY (a, b)); INSERT INTO ", table,
                   " VALUES ", c.rows, ";"));
    TargetTable t = target::readTargetTable(pool(), table);
    EXPECT_EQ(errorOf([&] { target::copyRowsWithChecksum(pool(), src(), t); }), c.want);
    EXPECT_EQ(db().scalar("SELECT count(*) FROM " + table), "0");
    RowForm form = target::rowFormOf(t);
    EXPECT_EQ(errorOf([&] { sourceScan(src(), table, t.columns, t.keys, t.bools, nullptr, &form); }), c.want);
  }
}

TEST_F(CopyTest, CopyWithChecksumOfAnEmptyTableAndOfAMissingColumn) {
  db().exec("CREATE TABLE e (id INTEGER PRIMARY KEY, model TEXT)");
  src().exec("CREATE TABLE e (id INTEGER PRIMARY KEY)");
  TargetTable t = target::readTargetTable(pool(), "e");
  EXPECT_EQ(errorOf([&] { target::copyRowsWithChecksum(pool(), src(), t); }), "no such column: model");
  t.columns = {"id"};
  t.types = {"integer"};
  EXPECT_EQ(target::copyRowsWithChecksum(pool(), src(), t), (TableSum{0, ""}));
}

TEST_F(CopyTest, ValuesKeepTheirKinds) {
  db().exec("CREATE TABLE vals (id TEXT PRIMARY KEY, i BIGINT, f DOUBLE PRECISION, t TEXT, b BYTEA, \"values\" TEXT)");
  src().exec("CREATE TABLE vals (id TEXT PRIMARY KEY, i INTEGER, f REAL, t TEXT, b BLOB, \"values\" TEXT);"
             "INSERT INTO vals VALUES ('a', 9223372036854775807, 2.0, 'x' || char(9) || 'y', x'00ff', 'v'),"
             "  ('b', -1, 9e999, '中文 <&>', x'', NULL), ('c', NULL, -9e999, '', NULL, '');");
  EXPECT_EQ(copyAndRead("vals", "SELECT id, i, f, encode(convert_to(t, 'UTF8'), 'hex'), encode(b, 'hex'), \"values\" "
                                "FROM vals ORDER BY id"),
            (Names{"a|9223372036854775807|2|780979|00ff|v", "b|-1|Infinity|e4b8ade69687203c263e||<null>",
                   "c|<null>|-Infinity||<null>|"}));
}

TEST_F(CopyTest, InfinitiesCopyAndVerify) {
  db().exec("CREATE TABLE r (id INTEGER PRIMARY KEY, x DOUBLE PRECISION)");
  src().exec("CREATE TABLE r (id INTEGER PRIMARY KEY, x REAL); INSERT INTO r VALUES (1, 9e999), (2, -9e999), (3, 0.5);");
  EXPECT_EQ(copyAndRead("r", "SELECT id, x FROM r ORDER BY id"), (Names{"1|Infinity", "2|-Infinity", "3|0.5"}));
  TargetTable t = target::readTargetTable(pool(), "r");
  EXPECT_EQ(target::targetScan(pool(), t), sourceScan(src(), "r", t.columns, t.keys, {}));
}

TEST_F(CopyTest, ExistingRowsAreSkippedAndKeepTheirValues) {
  db().exec("CREATE TABLE p (id TEXT PRIMARY KEY, name TEXT); INSERT INTO p VALUES ('b', 'old')");
  src().exec("CREATE TABLE p (id TEXT PRIMARY KEY, name TEXT);"
             "INSERT INTO p VALUES ('c', 'three'), ('a', 'one'), ('b', 'new');");
  EXPECT_EQ(copyAndRead("p", "SELECT id, name FROM p ORDER BY id"), (Names{"a|one", "b|old", "c|three"}));
}

TEST_F(CopyTest, EmptySourceTableCommitsNothing) {
  db().exec("CREATE TABLE e (id TEXT PRIMARY KEY)");
  src().exec("CREATE TABLE e (id TEXT PRIMARY KEY)");
  EXPECT_EQ(copyAndRead("e", "SELECT count(*) FROM e"), Names{"0"});
}

TEST_F(CopyTest, ColumnOnlyTheSourceHasIsNotRead) {
  db().exec("CREATE TABLE s (id TEXT PRIMARY KEY, a TEXT)");
  src().exec("CREATE TABLE s (id TEXT PRIMARY KEY, a TEXT, extra BLOB); INSERT INTO s VALUES ('1', 'x', x'01');");
  EXPECT_EQ(copyAndRead("s", "SELECT id, a FROM s"), Names{"1|x"});
}

// A failing row fails the whole table: the message is the server's after
// "insert: ", and rows before it in the same call are rolled back.
TEST_F(CopyTest, FailingRowRollsBackTheTable) {
  db().exec(
      "CREATE TABLE n (id TEXT PRIMARY KEY, name TEXT NOT NULL);"
      "CREATE TABLE small (id TEXT PRIMARY KEY, v INTEGER);"
      "CREATE TABLE checked (id TEXT PRIMARY KEY, v INTEGER CHECK (v < 10));"
      "CREATE TABLE nul (id TEXT PRIMARY KEY, t TEXT);"
      "INSERT INTO n VALUES ('pre', 'kept');");
  src().exec(
      "CREATE TABLE n (id TEXT PRIMARY KEY, name TEXT);"
      "INSERT INTO n VALUES ('a', 'x'), ('b', NULL), ('c', 'y');"
      "CREATE TABLE small (id TEXT PRIMARY KEY, v INTEGER);"
      "INSERT INTO small VALUES ('a', 2147483647), ('b', 2147483648), ('c', 1);"
      "CREATE TABLE checked (id TEXT PRIMARY KEY, v INTEGER);"
      "INSERT INTO checked VALUES ('a', 1), ('b', 99), ('c', 2);"
      "CREATE TABLE nul (id TEXT PRIMARY KEY, t TEXT);"
      "INSERT INTO nul VALUES ('a', 'ok'), ('b', 'x' || char(0) || 'y');");
  struct Case {
    std::string table, want, after;
  } cases[] = {
      {"n", "insert: 键 id=\"b\"：null value in column \"name\" of relation \"n\" violates not-null constraint", "1"},
      {"small", "insert: 键 id=\"b\"：value \"2147483648\" is out of range for type integer", "0"},
      {"checked", "insert: 约束 checked_v_check，键 id=\"b\"：new row for relation \"checked\" violates check constraint \"checked_v_check\"", "0"},
      // PostgreSQL text cannot hold NUL: refused, never cut at the NUL.
      {"nul", "列 t（text）不能原样保存源值：TEXT 值含 NUL 字节，键 id=\"b\"", "0"},
  };
  for (const auto& c : cases) {
    TargetTable t = target::readTargetTable(pool(), c.table);
    EXPECT_EQ(errorOf([&] { target::copyRows(pool(), src(), t); }), c.want);
    EXPECT_EQ(db().scalar("SELECT count(*) FROM " + c.table), c.after) << c.table;
  }
}

// A table empty at the start is loaded by COPY, one holding rows by the
// per-row insert: both must leave the same rows and give the same source and
// target checksums, for every awkward value the COPY text has to escape.
TEST_F(CopyTest, CopyAndPerRowInsertLeaveTheSameTarget) {
  db().exec("CREATE TABLE odd (k TEXT PRIMARY KEY, on_ BOOLEAN, n BIGINT, f DOUBLE PRECISION, t TEXT, b BYTEA)");
  src().exec(
      "CREATE TABLE odd (k TEXT PRIMARY KEY, on_ INTEGER, n INTEGER, f REAL, t TEXT, b BLOB);"
      "INSERT INTO odd VALUES ('a', 2, 9223372036854775807, -0.0, 'tab' || char(9) || 'nl' || char(10) || 'cr' || char(13), x'00ff5c'),"
      "  ('b', NULL, -9223372036854775808, 1e-300, '\\N', x''),"
      "  ('c', 0, 0, 9e999, '\\.', NULL),"
      "  ('d', 1, NULL, -9e999, '', x'ffff'),"
      "  ('e', -1, 1, 0.1, '中文', x'5c4e'),"
      "  ('f\\x', 5, 2, NULL, NULL, x'0a0d09');");
  const std::string select =
      "SELECT k, on_, n, f, encode(convert_to(t, 'UTF8'), 'hex'), encode(b, 'hex') FROM odd ORDER BY k COLLATE \"C\"";
  TargetTable t = target::readTargetTable(pool(), "odd");
  TableSum source = sourceScan(src(), "odd", t.columns, t.keys, t.bools);

  EXPECT_EQ(target::copyRowsWithChecksum(pool(), src(), t), source);
  EXPECT_EQ(target::targetScan(pool(), t), source);
  Names loaded = db().rows(select);
  ASSERT_EQ(loaded.size(), 6u);

  // The same rows again, this time into a table that holds one of them.
  db().exec("DELETE FROM odd WHERE k <> 'c'");
  EXPECT_EQ(target::copyRowsWithChecksum(pool(), src(), t), source);
  EXPECT_EQ(target::targetScan(pool(), t), source);
  EXPECT_EQ(db().rows(select), loaded);

  // A blob bound for a text column and a text bound for bytea arrive as the
  // same bytes either way.
  db().exec("CREATE TABLE cross_ (k TEXT PRIMARY KEY, t TEXT, b BYTEA)");
  src().exec("CREATE TABLE cross_ (k TEXT PRIMARY KEY, t BLOB, b TEXT);"
             "INSERT INTO cross_ VALUES ('a', x'e4b8ad', 'x\\y'), ('b', x'', '');");
  const std::string crossRows = "SELECT k, t, encode(b, 'hex') FROM cross_ ORDER BY k";
  TargetTable c = target::readTargetTable(pool(), "cross_");
  target::copyRowsWithChecksum(pool(), src(), c);
  Names viaCopy = db().rows(crossRows);
  EXPECT_EQ(viaCopy, (Names{"a|中|785c79", "b||"}));
  db().exec("DELETE FROM cross_ WHERE k = 'a'");
  target::copyRowsWithChecksum(pool(), src(), c);
  EXPECT_EQ(db().rows(crossRows), viaCopy);
}

// Values several times the size of the pieces COPY escapes and sends them
// in, with escapes, multi-byte characters and every byte value across the
// cuts, and rows after them: both paths store them exactly (the server's own
// digest of what it holds), and the target scan gives the source's checksum.
TEST_F(CopyTest, ValuesLargerThanAPieceArriveWhole) {
  const std::size_t piece = sql::CopyIn::kPieceBytes;
  std::string text, bytes;
  while (text.size() < 3 * piece + 7) text += "a\\b\t中\n<\r";
  while (bytes.size() < 2 * piece + 1) bytes += static_cast<char>(bytes.size() * 7 % 256);
  db().exec("CREATE TABLE big (k INTEGER PRIMARY KEY, t TEXT, b BYTEA)");
  src().exec("CREATE TABLE big (k INTEGER PRIMARY KEY, t TEXT, b BLOB)");
  {
    sql::SqliteStmt ins = src().prepare("INSERT INTO big VALUES (?, ?, ?)");
    ins.bind(1, int64_t{1}).bindValue(2, sql::Value::text(text)).bindValue(3, sql::Value::bytes(bytes));
    while (ins.step()) {
    }
  }
  src().exec("INSERT INTO big VALUES (2, 'after', x'00'), (3, NULL, NULL), (4, '', x'')");
  const std::string stored =
      "SELECT k, encode(sha256(convert_to(t, 'UTF8')), 'hex'), encode(sha256(b), 'hex') FROM big ORDER BY k";
  const Names want = {"1|" + sha256Hex(text) + "|" + sha256Hex(bytes),
                      "2|" + sha256Hex("after") + "|" + sha256Hex(std::string(1, '\0')), "3|<null>|<null>",
                      "4|" + sha256Hex("") + "|" + sha256Hex("")};
  TargetTable t = target::readTargetTable(pool(), "big");
  TableSum source = sourceScan(src(), "big", t.columns, t.keys, t.bools);

  EXPECT_EQ(target::copyRowsWithChecksum(pool(), src(), t), source);  // COPY
  EXPECT_EQ(db().rows(stored), want);
  EXPECT_EQ(target::targetScan(pool(), t), source);

  db().exec("DELETE FROM big WHERE k = 3");
  EXPECT_EQ(target::copyRowsWithChecksum(pool(), src(), t), source);  // the per-row insert
  EXPECT_EQ(db().rows(stored), want);
  EXPECT_EQ(target::targetScan(pool(), t), source);
}

// Every kind of refused value fails the table alike on both paths: the
// message names the cause (the server's after "insert: ", or the client's
// naming column and key) and the table is left as it was.
TEST_F(CopyTest, RefusedValuesRollBackOnBothPaths) {
  db().exec(
      "CREATE TABLE parent (id TEXT PRIMARY KEY); INSERT INTO parent VALUES ('p');"
      "CREATE TABLE nn (id TEXT PRIMARY KEY, name TEXT NOT NULL);"
      "CREATE TABLE child (id TEXT PRIMARY KEY, parent_id TEXT REFERENCES parent(id));"
      "CREATE TABLE small (id TEXT PRIMARY KEY, v INTEGER);"
      "CREATE TABLE nul (id TEXT PRIMARY KEY, t TEXT);"
      "CREATE TABLE utf (id TEXT PRIMARY KEY, t TEXT);");
  src().exec(
      "CREATE TABLE nn (id TEXT PRIMARY KEY, name TEXT); INSERT INTO nn VALUES ('a', 'x'), ('b', NULL);"
      "CREATE TABLE child (id TEXT PRIMARY KEY, parent_id TEXT); INSERT INTO child VALUES ('a', 'p'), ('b', 'gone');"
      "CREATE TABLE small (id TEXT PRIMARY KEY, v INTEGER); INSERT INTO small VALUES ('a', 1), ('b', 2147483648);"
      "CREATE TABLE nul (id TEXT PRIMARY KEY, t TEXT); INSERT INTO nul VALUES ('a', 'ok'), ('b', 'x' || char(0) || 'y');"
      "CREATE TABLE utf (id TEXT PRIMARY KEY, t TEXT); INSERT INTO utf VALUES ('a', 'ok'), ('b', CAST(x'41ff' AS TEXT));");
  struct Case {
    std::string table, kept, want;
    std::string wantPerRow = "";  // when the per-row insert names it otherwise
  } cases[] = {
      {"nn", "('zz', 'kept')", "insert: 键 id=\"b\"：null value in column \"name\" of relation \"nn\" violates not-null constraint"},
      // COPY: the key is checked for the whole table after the load, and
      // the server's DETAIL names the missing parent; per row, the row.
      {"child", "('zz', 'p')",
       "insert: 约束 child_parent_id_fkey：insert or update on table \"child\" violates foreign key constraint "
       "\"child_parent_id_fkey\"（Key (parent_id)=(gone) is not present in table \"parent\".）",
       "insert: 约束 child_parent_id_fkey，键 id=\"b\"：insert or update on table \"child\" violates foreign key "
       "constraint \"child_parent_id_fkey\""},
      {"small", "('zz', 0)", "insert: 键 id=\"b\"：value \"2147483648\" is out of range for type integer"},
      {"nul", "('zz', 'kept')", "列 t（text）不能原样保存源值：TEXT 值含 NUL 字节，键 id=\"b\""},
      {"utf", "('zz', 'kept')", "insert: 键 id=\"b\"：invalid byte sequence for encoding \"UTF8\": 0xff"},
  };
  for (const auto& c : cases) {
    for (bool holdsRows : {false, true}) {
      db().exec("DELETE FROM " + c.table);
      if (holdsRows) db().exec("INSERT INTO " + c.table + " VALUES " + c.kept);
      TargetTable t = target::readTargetTable(pool(), c.table);
      EXPECT_EQ(errorOf([&] { target::copyRowsWithChecksum(pool(), src(), t); }),
                holdsRows && !c.wantPerRow.empty() ? c.wantPerRow : c.want)
          << c.table << (holdsRows ? " (per-row insert)" : " (COPY)");
      EXPECT_EQ(db().scalar("SELECT count(*) FROM " + c.table), holdsRows ? "1" : "0") << c.table;
    }
  }
}

// A table with several secondary indexes gets them built after its load:
// afterwards the catalogue holds the same definitions (partial, expression,
// GIN, unique), and a duplicate under a unique one fails the table, which is
// rolled back with its indexes as they were.
TEST_F(CopyTest, IndexesBuiltAfterTheLoadAreRestoredExactly) {
  db().exec(
      "CREATE EXTENSION IF NOT EXISTS pg_trgm;"
      "CREATE TABLE doc (id TEXT PRIMARY KEY, conv TEXT NOT NULL, seq INTEGER NOT NULL, req TEXT NOT NULL DEFAULT '', "
      "  body TEXT, UNIQUE (conv, req));"
      "CREATE INDEX idx_doc_conv ON doc (conv, seq DESC);"
      "CREATE UNIQUE INDEX uq_doc_seq ON doc (conv, seq) WHERE req <> '';"
      "CREATE INDEX idx_doc_lower ON doc (lower(body));"
      "CREATE INDEX idx_doc_trgm ON doc USING gin (body gin_trgm_ops);"
      "CREATE INDEX idx_doc_kept ON doc (body) WITH (fillfactor = 70);"
      "COMMENT ON INDEX idx_doc_kept IS 'left in place';");
  const std::string catalogue =
      "SELECT c.relname || '|' || pg_get_indexdef(i.indexrelid) || '|' || i.indisunique || '|' || i.indisvalid || '|' || "
      "  COALESCE(obj_description(i.indexrelid, 'pg_class'), '') FROM pg_index i JOIN pg_class c ON c.oid=i.indexrelid "
      "WHERE i.indrelid='doc'::regclass ORDER BY c.relname";
  Names before = db().rows(catalogue);
  ASSERT_EQ(before.size(), 7u);
  std::string constraints = db().scalar("SELECT string_agg(conname || ' ' || conindid::regclass::text, ',' ORDER BY conname) "
                                        "FROM pg_constraint WHERE conrelid='doc'::regclass");

  src().exec("CREATE TABLE doc (id TEXT PRIMARY KEY, conv TEXT, seq INTEGER, req TEXT, body TEXT);"
             "INSERT INTO doc VALUES ('a', 'c1', 1, 'r1', 'Hello'), ('b', 'c1', 2, '', 'World'), ('c', 'c2', 1, 'r2', NULL);");
  TargetTable t = target::readTargetTable(pool(), "doc");
  TableSum sum = target::copyRowsWithChecksum(pool(), src(), t);
  EXPECT_EQ(sum.count, 3);
  EXPECT_EQ(db().rows(catalogue), before);
  EXPECT_EQ(db().scalar("SELECT string_agg(conname || ' ' || conindid::regclass::text, ',' ORDER BY conname) "
                        "FROM pg_constraint WHERE conrelid='doc'::regclass"),
            constraints);
  EXPECT_EQ(db().scalar("SELECT count(*) FROM doc WHERE lower(body) = 'hello'"), "1");

  db().exec("DELETE FROM doc");
  src().exec("UPDATE doc SET seq = 1, req = 'x' || id WHERE id IN ('a', 'b')");
  EXPECT_EQ(errorOf([&] { target::copyRowsWithChecksum(pool(), src(), t); }),
            "insert: 约束 uq_doc_seq：could not create unique index \"uq_doc_seq\"（Key (conv, seq)=(c1, 1) is duplicated.）");
  EXPECT_EQ(db().scalar("SELECT count(*) FROM doc"), "0");
  EXPECT_EQ(db().rows(catalogue), before);
}

// The foreign keys of a table loaded by COPY are added after the load: the
// catalogue holds the same constraints afterwards (names, definitions,
// deferrability), a row without its parent fails the table under the key's
// own name and leaves the constraints as they were, and a key not yet
// validated stays in place, checking the new rows as it did.
TEST_F(CopyTest, ForeignKeysAddedAfterTheLoadAreRestoredExactly) {
  db().exec(
      "CREATE TABLE p (id TEXT PRIMARY KEY); CREATE TABLE q (k INTEGER, j TEXT, PRIMARY KEY (k, j));"
      "INSERT INTO p VALUES ('p1'), ('p2'); INSERT INTO q VALUES (1, 'a');"
      "CREATE TABLE c (id TEXT PRIMARY KEY, pid TEXT REFERENCES p(id) ON DELETE CASCADE, k INTEGER, j TEXT,"
      "  sib TEXT, CONSTRAINT c_q FOREIGN KEY (k, j) REFERENCES q(k, j) DEFERRABLE INITIALLY DEFERRED);"
      "ALTER TABLE c ADD CONSTRAINT c_self FOREIGN KEY (sib) REFERENCES c(id);"
      "CREATE TABLE lax (id TEXT PRIMARY KEY, pid TEXT);"
      "ALTER TABLE lax ADD CONSTRAINT lax_p FOREIGN KEY (pid) REFERENCES p(id) NOT VALID;");
  const std::string catalogue =
      "SELECT conrelid::regclass || '|' || conname || '|' || pg_get_constraintdef(oid) || '|' || convalidated || '|' || "
      "condeferrable || '|' || condeferred FROM pg_constraint WHERE conrelid IN ('c'::regclass, 'lax'::regclass) "
      "ORDER BY 1";
  Names before = db().rows(catalogue);
  ASSERT_EQ(before.size(), 6u);

  src().exec("CREATE TABLE c (id TEXT PRIMARY KEY, pid TEXT, k INTEGER, j TEXT, sib TEXT);"
             "INSERT INTO c VALUES ('a', 'p1', 1, 'a', 'c'), ('b', 'p2', NULL, NULL, NULL), ('c', 'p1', 1, 'a', 'a');"
             "CREATE TABLE lax (id TEXT PRIMARY KEY, pid TEXT); INSERT INTO lax VALUES ('a', 'p1'), ('b', 'gone');");
  TargetTable c = target::readTargetTable(pool(), "c");
  EXPECT_EQ(target::copyRowsWithChecksum(pool(), src(), c).count, 3);
  EXPECT_EQ(db().rows(catalogue), before);
  // The key still acts: removing a parent cascades.
  db().exec("DELETE FROM p WHERE id = 'p2'");
  EXPECT_EQ(db().scalar("SELECT count(*) FROM c"), "2");

  struct Case {
    const char* name;
    const char* change;  // on the source, before the table is loaded again
    std::string want;
  } cases[] = {
      {"no parent", "UPDATE c SET pid = 'gone' WHERE id = 'b'",
       "insert: 约束 c_pid_fkey：insert or update on table \"c\" violates foreign key constraint \"c_pid_fkey\"（Key (pid)=(gone) is not present in table \"p\".）"},
      {"no parent of a deferred key", "UPDATE c SET pid = 'p1', k = 2, j = 'a' WHERE id = 'b'",
       "insert: 约束 c_q：insert or update on table \"c\" violates foreign key constraint \"c_q\"（Key (k, j)=(2, a) is not present in table \"q\".）"},
      {"no row of its own table", "UPDATE c SET k = NULL, sib = 'zz' WHERE id = 'b'",
       "insert: 约束 c_self：insert or update on table \"c\" violates foreign key constraint \"c_self\"（Key (sib)=(zz) is not present in table \"c\".）"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    db().exec("DELETE FROM c");
    src().exec(k.change);
    EXPECT_EQ(errorOf([&] { target::copyRowsWithChecksum(pool(), src(), c); }), k.want);
    EXPECT_EQ(db().scalar("SELECT count(*) FROM c"), "0");
    EXPECT_EQ(db().rows(catalogue), before);
  }

  TargetTable lax = target::readTargetTable(pool(), "lax");
  EXPECT_EQ(errorOf([&] { target::copyRowsWithChecksum(pool(), src(), lax); }),
            "insert: 约束 lax_p：insert or update on table \"lax\" violates foreign key constraint \"lax_p\"（Key (pid)=(gone) is not present in table \"p\".）");
  EXPECT_EQ(db().rows(catalogue), before);
}

// A source without the target's key may hold the same key twice. COPY has
// no conflict clause, so the load fails on the server's duplicate-key error
// and nothing stays; the per-row insert skips the second row and leaves the
// count check to fail.
TEST_F(CopyTest, DuplicateSourceKeyFailsTheLoad) {
  db().exec("CREATE TABLE twice (id TEXT PRIMARY KEY, t TEXT)");
  src().exec("CREATE TABLE twice (id TEXT, t TEXT); INSERT INTO twice VALUES ('a', 'one'), ('a', 'two');");
  TargetTable t = target::readTargetTable(pool(), "twice");
  EXPECT_EQ(errorOf([&] { target::copyRowsWithChecksum(pool(), src(), t); }),
            "insert: 约束 twice_pkey，键 id=\"a\"：duplicate key value violates unique constraint \"twice_pkey\"");
  EXPECT_EQ(db().scalar("SELECT count(*) FROM twice"), "0");
}

TEST_F(CopyTest, SourceLackingAColumnFailsBeforeAnyWrite) {
  db().exec("CREATE TABLE m (id TEXT PRIMARY KEY, model TEXT)");
  src().exec("CREATE TABLE m (id TEXT PRIMARY KEY); INSERT INTO m VALUES ('a');");
  EXPECT_EQ(errorOf([&] { target::copyRows(pool(), src(), target::readTargetTable(pool(), "m")); }),
            "no such column: model");
  EXPECT_EQ(db().scalar("SELECT count(*) FROM m"), "0");
}

TEST_F(CopyTest, InsertStatementText) {
  EXPECT_EQ(sql::insertStatement("settings", {"owner", "scope", "values"}),
            "INSERT INTO \"settings\" (\"owner\",\"scope\",\"values\") VALUES ($1,$2,$3) ON CONFLICT DO NOTHING");
}

class SequenceTest : public MigratePgTest {};

TEST_F(SequenceTest, AdvancedToTheLargestId) {
  db().exec(
      "CREATE TABLE command_audit (id SERIAL PRIMARY KEY, cmd TEXT);"
      "INSERT INTO command_audit (id, cmd) VALUES (1, 'a'), (5, 'b'), (9, 'c');"
      "CREATE TABLE audit_events (id BIGSERIAL PRIMARY KEY, what TEXT);"
      "CREATE TABLE idents (id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, x TEXT);"
      "INSERT INTO idents (id, x) VALUES (41, 'x');");
  struct Case {
    std::string table, insert, want;
  } cases[] = {
      {"command_audit", "INSERT INTO command_audit (cmd) VALUES ('d') RETURNING id", "10"},
      {"audit_events", "INSERT INTO audit_events (what) VALUES ('w') RETURNING id", "2"},
      {"idents", "INSERT INTO idents (x) VALUES ('y') RETURNING id", "42"},
  };
  for (const auto& c : cases) {
    target::advanceSequences(pool(), target::readTargetTable(pool(), c.table));
    EXPECT_EQ(db().scalar(c.insert), c.want) << c.table;
  }
}

TEST_F(SequenceTest, TableWithoutSequenceSendsNothing) {
  db().exec("CREATE TABLE plain (id TEXT PRIMARY KEY)");
  EXPECT_NO_THROW(target::advanceSequences(pool(), target::readTargetTable(pool(), "plain")));
}

TEST_F(SequenceTest, SequenceWithoutIdColumnFails) {
  db().exec("CREATE TABLE events (conversation_id TEXT, seq BIGSERIAL, PRIMARY KEY (conversation_id, seq))");
  EXPECT_EQ(errorOf([&] { target::advanceSequences(pool(), target::readTargetTable(pool(), "events")); }),
            "setval public.events_seq_seq: column \"id\" does not exist");
}

class TargetScanTest : public MigratePgTest {};

TEST_F(TargetScanTest, WorkedExample) {
  db().exec(
      "CREATE TABLE w (id BIGINT PRIMARY KEY, done BOOLEAN, payload BYTEA, score DOUBLE PRECISION, title TEXT);"
      "INSERT INTO w VALUES (2, NULL, NULL, 0.0000001, E'x\\ny'), (1, true, '\\x000102', 0.5, 'a<b & c');");
  TableSum sum = target::targetScan(pool(), "w", {"done", "id", "payload", "score", "title"}, {"id"}, {"done"}, {});
  EXPECT_EQ(sum, (TableSum{2, "7af07cb5b9da02fb534402f4b5604d9c06f21b39042de4420c38cefa9cf8646c"}));
}

TEST_F(TargetScanTest, EmptyTable) {
  db().exec("CREATE TABLE e (id TEXT PRIMARY KEY)");
  EXPECT_EQ(target::targetScan(pool(), "e", {"id"}, {"id"}, {}, {"id"}), (TableSum{0, ""}));
}

TEST_F(TargetScanTest, NaNFromTheTarget) {
  db().exec("CREATE TABLE f (id INTEGER PRIMARY KEY, x DOUBLE PRECISION); INSERT INTO f VALUES (1, 'NaN')");
  EXPECT_EQ(target::targetScan(pool(), "f", {"id", "x"}, {"id"}, {}, {}).checksum,
            hashChain("", R"([{"K":"id","V":1},{"K":"x","V":NaN}])"));
}

TEST_F(TargetScanTest, MissingColumnIsTheServersError) {
  db().exec("CREATE TABLE t (id TEXT PRIMARY KEY)");
  EXPECT_EQ(errorOf([&] { target::targetScan(pool(), "t", {"id", "nope"}, {"id"}, {}, {"id"}); }),
            "column \"nope\" does not exist");
}

// Under a language collation "a-b", "aB", "a_c", "ab" sort differently from
// byte order; reading text keys in byte order keeps the chain equal to the
// source's.
TEST(TargetScanCollation, TextKeysInByteOrderUnderIcu) {
  if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
  ScratchDatabase icu("LOCALE_PROVIDER icu ICU_LOCALE 'en-US' LOCALE 'C.UTF-8'");
  icu.exec("CREATE TABLE k (k TEXT PRIMARY KEY); INSERT INTO k VALUES ('ab'), ('a_c'), ('aB'), ('a-b');");
  ASSERT_NE(icu.rows("SELECT k FROM k ORDER BY k"), (Names{"a-b", "aB", "a_c", "ab"}))
      << "the collation does not reorder these keys; the test shows nothing";
  testing::TempDir dir;
  auto src = sql::SqliteDb::open(dir.file("s.db"), sql::SqliteDb::Mode::Create);
  src.exec("CREATE TABLE k (k TEXT PRIMARY KEY); INSERT INTO k VALUES ('ab'), ('a_c'), ('aB'), ('a-b');");
  auto pool = testing::poolOn(icu);
  TargetTable t = target::readTargetTable(*pool, "k");
  EXPECT_EQ(t.textKeys, std::set<std::string>{"k"});
  EXPECT_EQ(target::targetScan(*pool, t), sourceScan(src, "k", t.columns, t.keys, {}));
  pool->close();
}

}  // namespace
}  // namespace ferrowain
