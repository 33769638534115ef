/*
 * Pins down the table checksum: the canonical text of a row, the hash chain over those texts, and
 * the scans that feed it. Fixed rows stand for a target's result and small SQLite files for the
 * source, and both must reach the same count and digest. Most expectations are built apart from
 * the scan under test, either as literal row texts or by chaining the rows one at a time with
 * hashChain, so a change in the format, the row order or the value rules shows up as a different
 * sum.
 */
#include "checksum/chain.h"
#include "source/source_scan.h"
#include "sql/quote.h"
#include "sql/statements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/digest.h"
#include "common/error.h"
#include "common/json.h"
#include "sql/sqlite.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using sql::Value;
using testing::TempDir;

const double kInf = std::numeric_limits<double>::infinity();

// Hands out fixed rows, then optionally fails: the shape of a result that
// breaks off in the middle.
class FixedRows : public sql::RowStream {
 public:
  explicit FixedRows(std::vector<std::vector<Value>> rows, bool failAtEnd = false)
      : rows_(std::move(rows)), failAtEnd_(failAtEnd) {}
  bool next(std::vector<Value>& row) override {
    // The failure comes only after the last row has been handed out, so the reader has already
    // taken in good rows when it strikes.
    if (at_ == rows_.size()) {
      if (failAtEnd_) throw Error("connection lost");
      return false;
    }
    row = rows_[at_++];
    return true;
  }
  // held_ keeps the Values alive after the call returns, since the views handed out may refer to
  // their bytes. The next call overwrites them, so a caller must finish with one row before asking
  // for another.
  bool nextView(std::vector<sql::ValueView>& row) override {
    if (!next(held_)) return false;
    row.assign(held_.begin(), held_.end());
    return true;
  }

 private:
  std::vector<std::vector<Value>> rows_;
  std::vector<Value> held_;
  bool failAtEnd_;
  std::size_t at_ = 0;
};

// The names are in sorted order, and the values of a row must come in the same order, because a
// name and its value are paired by position.
const std::vector<std::string> kWorkedColumns = {"done", "id", "payload", "score", "title"};
const BoolSet kWorkedBools = {"done"};
// The bytes 0, 1, 2 appear as their Base64 text AAEC, and the characters < and & as six-character
// escapes. The integer 1 in done has become true because that column is listed as boolean.
const char* kWorkedRow1 =
    R"([{"K":"done","V":true},{"K":"id","V":1},{"K":"payload","V":"AAEC"},{"K":"score","V":0.5},)"
    R"({"K":"title","V":"a\u003cb \u0026 c"}])";
// NULL turns into false in the boolean column but stays null in payload. In this raw string \n is
// a backslash and an n, which is the escape expected in the canonical text.
const char* kWorkedRow2 =
    R"([{"K":"done","V":false},{"K":"id","V":2},{"K":"payload","V":null},{"K":"score","V":1e-7},)"
    R"({"K":"title","V":"x\ny"}])";
// The digest after the first row alone; the next constant is the digest after both rows, which is
// also the checksum of the whole table.
const char* kWorkedSum1 = "51977d5a916585bc13bcad7e207df1f64fc628e3a03510dfcd2a0ad3986ae87a";
const char* kWorkedSum2 = "7af07cb5b9da02fb534402f4b5604d9c06f21b39042de4420c38cefa9cf8646c";

// The worked rows as SQLite holds them (done as an integer) and as PostgreSQL
// returns them (done as a boolean).
std::vector<std::vector<Value>> workedRows(bool asTarget) {
  // The blob starts with a zero byte, so its length is given explicitly; without it the string
  // would end up empty.
  return {
      {asTarget ? Value::boolean(true) : Value::integer(1), Value::integer(1), Value::bytes(std::string("\0\1\2", 3)),
       Value::real(0.5), Value::text("a<b & c")},
      {Value::null(), Value::integer(2), Value::null(), Value::real(0.0000001), Value::text("x\ny")},
  };
}

TEST(Checksum, WorkedExampleRowsAndChain) {
  auto rows = workedRows(false);
  EXPECT_EQ(canonicalRow(kWorkedColumns, rows[0], kWorkedBools), kWorkedRow1);
  EXPECT_EQ(canonicalRow(kWorkedColumns, rows[1], kWorkedBools), kWorkedRow2);
  EXPECT_EQ(hashChain("", kWorkedRow1), kWorkedSum1);
  EXPECT_EQ(hashChain(kWorkedSum1, kWorkedRow2), kWorkedSum2);
  // A one-row table: the digest of "|" and the row text only.
  EXPECT_EQ(hashChain("", kWorkedRow1), sha256Hex(std::string("|") + kWorkedRow1));
}

TEST(Checksum, WorkedExampleBothValueKindsGiveOneSum) {
  for (bool asTarget : {false, true}) {
    // The stream is used up by one scan, so each turn needs its own.
    FixedRows rows(workedRows(asTarget));
    TableSum sum = scanChecksum(rows, kWorkedColumns, kWorkedBools);
    EXPECT_EQ(sum.count, 2) << asTarget;
    EXPECT_EQ(sum.checksum, kWorkedSum2) << asTarget;
  }
}

TEST(Checksum, WorkedExampleFromSqliteFile) {
  TempDir dir;
  auto db = sql::SqliteDb::open(dir.file("w.db"), sql::SqliteDb::Mode::Create);
  // The rows go in with id 2 first and the columns are declared in another order than the one
  // asked for. The sum matches only if the scan returns rows by id and picks columns by name.
  db.exec(
      "CREATE TABLE w (id INTEGER PRIMARY KEY, done INTEGER, payload BLOB, score REAL, title TEXT);"
      "INSERT INTO w VALUES (2, NULL, NULL, 0.0000001, 'x' || char(10) || 'y');"
      "INSERT INTO w VALUES (1, 1, x'000102', 0.5, 'a<b & c');");
  TableSum sum = sourceScan(db, "w", kWorkedColumns, {"id"}, kWorkedBools);
  EXPECT_EQ(sum, (TableSum{2, kWorkedSum2}));
}

// Every name is quoted, whether or not it needs it, so a keyword such as values or a name with a
// space works as a column. An empty list gives an empty string with no stray quotes or comma.
TEST(Checksum, QuoteJoin) {
  struct Case {
    std::vector<std::string> names;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{"a"}, "\"a\""},
      {{"a", "values", "b c"}, "\"a\",\"values\",\"b c\""},
  };
  for (const auto& c : cases) EXPECT_EQ(sql::quoteJoin(c.names, "\""), c.want);
}

// In a boolean column only booleans and integers can be true, and any integer but 0 is. The real
// 1.0, the texts "true" and "1" and a blob holding the byte 1 all count as false, as does NULL.
// Outside boolean columns values pass unchanged, except that bytes become Base64 text.
TEST(Checksum, NormalizeAndSqliteBool) {
  struct Case {
    Value in;
    bool isBool;
    Value want;
  } cases[] = {
      {Value::boolean(true), true, Value::boolean(true)},
      {Value::boolean(false), true, Value::boolean(false)},
      {Value::integer(0), true, Value::boolean(false)},
      {Value::integer(1), true, Value::boolean(true)},
      {Value::integer(2), true, Value::boolean(true)},
      {Value::integer(-1), true, Value::boolean(true)},
      {Value::null(), true, Value::boolean(false)},
      {Value::real(1.0), true, Value::boolean(false)},
      {Value::text("true"), true, Value::boolean(false)},
      {Value::text("1"), true, Value::boolean(false)},
      {Value::bytes("\1"), true, Value::boolean(false)},
      {Value::integer(1), false, Value::integer(1)},
      {Value::null(), false, Value::null()},
      {Value::text("x"), false, Value::text("x")},
      {Value::real(2.5), false, Value::real(2.5)},
      {Value::bytes(std::string("\0\1\2", 3)), false, Value::text("AAEC")},
      {Value::bytes(""), false, Value::text("")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.in, c.isBool), c.want) << static_cast<int>(c.in.kind) << " " << c.isBool;
    if (c.isBool) {
      // sqliteBool must give the same answer by itself, so the expected boolean is reused here.
      EXPECT_EQ(sqliteBool(c.in), c.want.b);
    }
  }
}

// Whole reals print like integers, so 2.0 and 2 agree, while negative zero keeps its sign. 1e20 is
// still written out in digits and 1e21 takes an exponent. An invalid UTF-8 byte becomes the
// replacement character U+FFFD. The smallest 64-bit integer is written as a subtraction because
// its digits without the sign do not fit the signed type.
TEST(Checksum, CanonicalValues) {
  struct Case {
    Value v;
    bool isBool;
    const char* want;  // the V text
  } cases[] = {
      {Value::integer(2), false, "2"},
      {Value::real(2.0), false, "2"},
      {Value::integer(-9223372036854775807 - 1), false, "-9223372036854775808"},
      {Value::real(-0.0), false, "-0"},
      {Value::real(1e21), false, "1e+21"},
      {Value::real(1e20), false, "100000000000000000000"},
      {Value::real(kInf), false, "Infinity"},
      {Value::real(-kInf), false, "-Infinity"},
      {Value::real(std::nan("")), false, "NaN"},
      {Value::text("中文 é"), false, "\"中文 é\""},
      {Value::text("<>&"), false, "\"\\u003c\\u003e\\u0026\""},
      {Value::text(std::string("a\0b", 3)), false, "\"a\\u0000b\""},
      {Value::text("\xFF"), false, "\"\xEF\xBF\xBD\""},
      {Value::bytes(""), false, "\"\""},
      {Value::null(), false, "null"},
      {Value::integer(1), false, "1"},  // an integer column named like a flag stays a number
      {Value::boolean(true), false, "true"},
      {Value::null(), true, "false"},
  };
  for (const auto& c : cases) {
    // The column is listed as boolean only for the cases that ask for it, which is what separates
    // null from false for the same NULL value.
    BoolSet bools;
    if (c.isBool) bools.insert("c");
    EXPECT_EQ(canonicalRow({"c"}, {c.v}, bools), std::string(R"([{"K":"c","V":)") + c.want + "}]") << c.want;
  }
}

// Column names go through the same escaping as text values, for quotes as well as for angle
// brackets.
TEST(Checksum, ColumnNamesAreEscapedAsText) {
  EXPECT_EQ(canonicalRow({"a\"b", "<k>"}, {Value::integer(1), Value::integer(2)}, {}),
            R"([{"K":"a\"b","V":1},{"K":"\u003ck\u003e","V":2}])");
}

// With no rows the chain never starts, so the checksum is the empty string and not a digest of
// empty input.
TEST(Checksum, EmptyTableHasEmptyChecksum) {
  FixedRows rows({});
  EXPECT_EQ(scanChecksum(rows, {"a"}, {}), (TableSum{0, ""}));
}

// Each digest takes in the one before it, so the same two rows in another order end elsewhere.
// This is why both sides must be read in the same key order before their sums can be compared.
TEST(Checksum, RowOrderChangesTheChain) {
  FixedRows ab({{Value::integer(1)}, {Value::integer(2)}});
  FixedRows ba({{Value::integer(2)}, {Value::integer(1)}});
  TableSum x = scanChecksum(ab, {"id"}, {});
  TableSum y = scanChecksum(ba, {"id"}, {});
  EXPECT_EQ(x.count, y.count);
  EXPECT_NE(x.checksum, y.checksum);
}

// One good row is read before the failure. The error must reach the caller, since a sum over that
// row alone would look like a complete one-row table.
TEST(Checksum, ReadErrorYieldsNoResult) {
  FixedRows rows({{Value::integer(1)}}, /*failAtEnd=*/true);
  EXPECT_THROW(scanChecksum(rows, {"id"}, {}), Error);
}

// Two values for one column cannot be paired by position, so the scan refuses the row.
TEST(Checksum, ValueCountMustMatchColumns) {
  FixedRows rows({{Value::integer(1), Value::integer(2)}});
  EXPECT_THROW(scanChecksum(rows, {"id"}, {}), Error);
}

TEST(Checksum, ScanStatementText) {
  EXPECT_EQ(sql::scanStatement("t", {"a", "b", "values"}, {"a", "b"}),
            "SELECT \"a\",\"b\",\"values\" FROM \"t\" ORDER BY \"a\",\"b\"");
  // Only the key named in the last argument gets the byte-order collation: b is ordered with
  // COLLATE "C", and a is left as it is.
  EXPECT_EQ(sql::scanStatement("t", {"a", "b"}, {"a", "b"}, {"b"}),
            "SELECT \"a\",\"b\" FROM \"t\" ORDER BY \"a\",\"b\" COLLATE \"C\"");
}

class SourceScanTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = sql::SqliteDb::open(dir_.file("s.db"), sql::SqliteDb::Mode::Create); }
  // Declared before db_, so the database object is destroyed first and the directory is removed
  // after it.
  TempDir dir_;
  sql::SqliteDb db_;
};

TEST_F(SourceScanTest, BooleanColumnZeroOneNull) {
  db_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, flag INTEGER);"
           "INSERT INTO t VALUES (1, 0), (2, 1), (3, NULL), (4, 2);");
  // The same rows with real booleans: NULL must match false, and 2 must match true.
  FixedRows target({{Value::integer(1), Value::boolean(false)},
                    {Value::integer(2), Value::boolean(true)},
                    {Value::integer(3), Value::boolean(false)},
                    {Value::integer(4), Value::boolean(true)}});
  EXPECT_EQ(sourceScan(db_, "t", {"id", "flag"}, {"id"}, {"flag"}), scanChecksum(target, {"id", "flag"}, {"flag"}));
}

TEST_F(SourceScanTest, WholeRealEqualsInteger) {
  // Column y has no declared type and keeps the integer 2, while x stores a real. Both must be
  // written as 2.
  db_.exec("CREATE TABLE r (id INTEGER PRIMARY KEY, x REAL, y);"
           "INSERT INTO r VALUES (1, 2.0, 2);");
  FixedRows target({{Value::integer(1), Value::real(2), Value::integer(2)}});
  EXPECT_EQ(sourceScan(db_, "r", {"id", "x", "y"}, {"id"}, {}), scanChecksum(target, {"id", "x", "y"}, {}));
}

TEST_F(SourceScanTest, InfinitiesReadAndEncode) {
  // 9e999 is beyond the range of a double, and SQLite reads such a literal as infinity.
  db_.exec("CREATE TABLE f (id INTEGER PRIMARY KEY, x REAL);"
           "INSERT INTO f VALUES (1, 9e999), (2, -9e999);");
  FixedRows target({{Value::integer(1), Value::real(kInf)}, {Value::integer(2), Value::real(-kInf)}});
  TableSum src = sourceScan(db_, "f", {"id", "x"}, {"id"}, {});
  EXPECT_EQ(src, scanChecksum(target, {"id", "x"}, {}));
  // The infinities are written as bare words without quotes, so these texts are not strict JSON.
  std::string first = R"([{"K":"id","V":1},{"K":"x","V":Infinity}])";
  std::string second = R"([{"K":"id","V":2},{"K":"x","V":-Infinity}])";
  EXPECT_EQ(src.checksum, hashChain(hashChain("", first), second));
}

TEST_F(SourceScanTest, BlobsEmptyAndNull) {
  db_.exec("CREATE TABLE b (id INTEGER PRIMARY KEY, data BLOB);"
           "INSERT INTO b VALUES (1, x''), (2, NULL);");
  // An empty blob is an empty string and NULL is null; the two must not fall together.
  std::string r1 = R"([{"K":"data","V":""},{"K":"id","V":1}])";
  std::string r2 = R"([{"K":"data","V":null},{"K":"id","V":2}])";
  EXPECT_EQ(sourceScan(db_, "b", {"data", "id"}, {"id"}, {}), (TableSum{2, hashChain(hashChain("", r1), r2)}));
}

TEST_F(SourceScanTest, TextKeysInByteOrder) {
  db_.exec("CREATE TABLE k (k TEXT PRIMARY KEY);"
           "INSERT INTO k VALUES ('ab'), ('a_c'), ('aB'), ('a-b');");
  std::string sum;
  // The keys in byte order: at the second place "-" is 0x2d, "B" 0x42, "_" 0x5f and "b" 0x62. A
  // language-aware collation could order them differently and so give another chain.
  for (const char* k : {"a-b", "aB", "a_c", "ab"})
    sum = hashChain(sum, std::string(R"([{"K":"k","V":")") + k + "\"}]");
  EXPECT_EQ(sourceScan(db_, "k", {"k"}, {"k"}, {}), (TableSum{4, sum}));
}

TEST_F(SourceScanTest, MissingColumnFailsWithSqliteMessage) {
  // An older source shape: with double-quoted string literals switched off the
  // unknown name is an error, never a constant text.
  db_.exec("CREATE TABLE p (id TEXT PRIMARY KEY); INSERT INTO p VALUES ('x');");
  try {
    sourceScan(db_, "p", {"id", "model"}, {"id"}, {});
    FAIL() << "scan of a missing column succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no such column: model");
  }
}

TEST_F(SourceScanTest, MissingTableFails) {
  // A missing table has to end in an error, never in the empty sum that a table without rows
  // gives.
  EXPECT_THROW(sourceScan(db_, "nope", {"id"}, {"id"}, {}), Error);
}

// The scan reads SQLite through views into its row buffers; reading the same
// rows into Values one by one and chaining them by hand must give the same
// texts and the same chain, whatever the values hold.
TEST_F(SourceScanTest, ViewsMatchValuesOnAwkwardRows) {
  // The columns flag and n have no declared type, so SQLite keeps each literal in its own storage
  // class. That lets one column hold integers, reals, texts, blobs and NULL in turn.
  db_.exec("CREATE TABLE a (id INTEGER PRIMARY KEY, flag, t TEXT, b BLOB, r REAL, n);");
  struct Row {
    const char* flag;  // SQL literal for a boolean column
    std::string t;     // bound as text, exact bytes
    std::string b;     // bound as a blob; "-" for NULL
    const char* r;     // SQL literal
    const char* n;     // SQL literal of an untyped column
  } rows[] = {
      {"1", "a<b & c>", std::string("\0\1\2", 3), "0.5", "9223372036854775807"},
      {"0", "q\"b\\s/\x7f", "", "-0.0", "-9223372036854775808"},
      {"NULL", std::string("nul\0x\b\t\n\f\r\x01\x1f", 13), "-", "1e21", "NULL"},
      {"2", "\xE2\x80\xA8\xE2\x80\xA9 中文 é \xF0\x9F\x98\x80", std::string(1000, '\xff'), "1e-7", "'text'"},
      {"'yes'", "\xFF\xC0\xAF\xED\xA0\x80\xE4\xB8", "\x00", "9e999", "x'00ff'"},
      {"0.0", std::string(100, '"') + "<script>" + std::string(33, '\\'), "-", "-9e999", "3.0"},
      {"x'01'", "", "abc", "0.1", "2.5"},
      {"-1", "\xE4\xB8\xAD", "-", "123456789012345680000.0", "''"},
  };
  int id = 0;
  for (const Row& r : rows) {
    // The literals are put into the statement text so that SQLite parses and types them itself.
    // The text and the blob are bound instead, because their zero bytes and invalid UTF-8 have to
    // arrive unchanged.
    sql::SqliteStmt ins = db_.prepare(cat("INSERT INTO a VALUES (?, ", r.flag, ", ?, ?, ", r.r, ", ", r.n, ")"));
    // Ids count up from 1 in array order, so reading by id returns the rows as listed above.
    ins.bind(1, ++id).bind(2, r.t);
    ins.bindValue(3, r.b == "-" ? Value::null() : Value::bytes(r.b));
    ins.step();
  }
  const std::vector<std::string> cols = {"b", "flag", "id", "n", "r", "t"};
  const BoolSet bools = {"flag"};
  const std::string stmt = sql::scanStatement("a", cols, {"id"});

  // The reference path: owned Values, one canonical text per row, and each digest passed on by
  // hand to the next row.
  sql::SqliteStmt plain = db_.prepare(stmt);
  std::string want;
  std::vector<Value> row;
  int64_t count = 0;
  while (plain.next(row)) {
    want = hashChain(want, canonicalRow(cols, row, bools));
    ++count;
  }
  // Stops here if a row went missing, since both ways of reading might otherwise agree on a result
  // that is too short.
  ASSERT_EQ(count, id);
  EXPECT_EQ(sourceScan(db_, "a", cols, {"id"}, bools), (TableSum{count, want}));

  // And the chain fed views, row by row, as the copy would feed Values.
  sql::SqliteStmt viewed = db_.prepare(stmt);
  // The first statement has been read to its end, so the chain gets its rows from a newly prepared
  // one.
  ChecksumChain chain(cols, bools);
  std::vector<sql::ValueView> views;
  while (viewed.nextView(views)) chain.add(views);
  EXPECT_EQ(chain.sum(), (TableSum{count, want}));
}

TEST(Checksum, ChainOfValuesAndOfViewsAgree) {
  const std::vector<std::string> cols = {"a", "b"};
  // Column b is boolean below, so its blob and its negative zero become false and its -1 becomes
  // true. Column a is not listed, yet the boolean it holds is still written as true.
  const std::vector<std::vector<Value>> rows = {
      {Value::text("x\xE2\x80\xA8y"), Value::bytes(std::string("\0", 1))},
      {Value::null(), Value::real(-0.0)},
      {Value::boolean(true), Value::integer(-1)},
  };
  ChecksumChain fromValues(cols, {"b"});
  ChecksumChain fromViews(cols, {"b"});
  std::string want;
  for (const auto& r : rows) {
    fromValues.add(r);
    fromViews.add(std::vector<sql::ValueView>(r.begin(), r.end()));
    // A third result, worked out row by row, so the two chains cannot pass merely by sharing a
    // mistake.
    want = hashChain(want, canonicalRow(cols, r, {"b"}));
  }
  EXPECT_EQ(fromValues.sum(), (TableSum{3, want}));
  EXPECT_EQ(fromViews.sum(), (TableSum{3, want}));
}

// A large value is written and hashed in pieces; its canonical text must be
// byte for byte the text of the whole value. The reference here writes each
// value in one call, so a piece boundary that cuts a character, an escape
// or a Base64 group shows. Characters of every length sit across every
// boundary (the texts are long enough for several, at every offset), next
// to invalid bytes and the separators that are escaped.
TEST(Checksum, LargeValuesInPiecesGiveTheTextOfTheWhole) {
  const std::vector<std::string> patterns = {
      "\xE2\x82\xAC",      // €, three bytes
      "\xF0\x9F\x98\x80",  // four bytes
      "\xC3\xA9",          // two bytes
      "\xE2\x80\xA8",      // U+2028, escaped
      "<",                 // six bytes escaped
      "\x80",              // a stray continuation byte
      "\xF0\x9F\x98",      // a cut sequence
      "\xE2\x82\xAC\x80\x80\x80",
  };
  const std::vector<std::string> cols = {"b", "id", "t"};
  ChecksumChain chain(cols, {});
  std::string want;
  int64_t count = 0;
  for (const auto& pattern : patterns) {
    // The leading letters shift the pattern by 0 to 3 bytes, so with a four-byte character any
    // fixed position in the text meets each of its bytes in turn. The same offset lengthens the
    // blob from 150000 to 150003 bytes, which leaves remainders 0, 1, 2 and 0 on division by three
    // and so covers each form of Base64 padding.
    for (std::size_t offset = 0; offset < 4; ++offset) {
      std::string text(offset, 'a');
      while (text.size() < 200000) text += pattern;
      // Blobs around the multiples of three that Base64 groups need.
      std::string blob(150000 + offset, static_cast<char>(0xfb));
      std::vector<Value> row = {Value::bytes(blob), Value::integer(count), Value::text(text)};
      // Put together by hand in the column order b, id, t, with the whole blob and the whole text
      // each encoded in a single call.
      std::string canonical = R"([{"K":"b","V":")" + base64(blob) + R"("},{"K":"id","V":)" +
                              std::to_string(count) + R"(},{"K":"t","V":)";
      appendJsonString(canonical, text);
      canonical += "}]";
      EXPECT_EQ(canonicalRow(cols, row, {}), canonical) << "pattern " << pattern << ", offset " << offset;
      want = hashChain(want, canonical);
      // One chain runs through all 32 rows, 8 patterns at 4 offsets, so anything left behind by
      // one large value would spoil the digests after it. The running count also serves as the
      // row's id, which keeps the rows distinct.
      chain.add(row);
      ++count;
    }
  }
  EXPECT_EQ(chain.sum(), (TableSum{count, want}));
}

// With no columns and no values the counts agree, so this is a valid row whose text is just the
// brackets.
TEST(Checksum, NoColumnsGiveAnEmptyList) {
  EXPECT_EQ(canonicalRow({}, {}, {}), "[]");
}

}  // namespace
}  // namespace ferrowain
