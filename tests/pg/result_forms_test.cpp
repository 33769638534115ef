// The target's rows read in binary format (what the scans ask for) and in
// text format give the same values, so the same canonical rows and the same
// checksums: checksums stored by earlier runs are compared with new scans.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "checksum/chain.h"
#include "common/error.h"
#include "sql/pg_connection.h"
#include "sql/pg_pool.h"
#include "sql/statements.h"
#include "support/pg_fixture.h"
#include "destination/target_scan.h"

namespace ferrowain {
namespace {

using Texts = std::vector<std::string>;

class ResultFormsTest : public testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    conn = sql::PgConnection::connect(db().dsn());
  }

  // The canonical text of every row, read through next() or nextView().
  static Texts canonicalRows(sql::RowStream& rows, bool views, const std::vector<std::string>& columns,
                             const BoolSet& bools) {
    RowEncoder encoder(columns, bools);
    Texts out;
    std::vector<sql::Value> values;
    std::vector<sql::ValueView> row;
    while (views ? rows.nextView(row) : rows.next(values)) {
      if (!views) row.assign(values.begin(), values.end());
      std::string text;
      encoder.encode(row.data(), row.size(), text);
      out.push_back(std::move(text));
    }
    return out;
  }

  std::unique_ptr<sql::PgConnection> conn;
};

TEST_F(ResultFormsTest, EveryKindReadsAlikeInBothFormats) {
  struct Case {
    std::string type;
    std::vector<std::string> values;  // SQL expressions
  } cases[] = {
      {"boolean", {"true", "false", "NULL"}},
      {"smallint", {"-32768", "32767", "0", "NULL"}},
      {"integer", {"-2147483648", "2147483647", "-1"}},
      {"bigint", {"-9223372036854775808", "9223372036854775807", "1"}},
      // A real reads as its shortest digits, not as the float widened.
      {"real", {"0.1", "'-0'", "'NaN'", "'Infinity'", "'-Infinity'", "3.4028235e38", "1e-45", "16777217", "NULL"}},
      {"double precision",
       {"0.1", "'-0'", "'NaN'", "'Infinity'", "'-Infinity'", "1e-300", "5e-324", "1.7976931348623157e308", "3",
        "1e21", "0.0000001", "NULL"}},
      // Every escape class of the canonical text, and texts long enough to be
      // written in pieces, with multi-byte characters across the cuts.
      {"text",
       {"''", "E'\"\\\\'", "E'\\b\\t\\n\\f\\r'", "chr(1) || chr(31) || chr(127)", "'<>&/'", "U&'\\2028\\2029'",
        "'中文 é'", "repeat('<', 200001) || '中'", "repeat('é', 100001)", "repeat(E'a\\\\\\n中', 70000)", "NULL"}},
      {"character varying(300000)", {"''", "'x\ty'", "repeat('中', 90000)"}},
      {"character(4)", {"'ab'", "'中文'"}},
      {"bytea",
       {"''", "'\\x00ff5c0a'", "decode(repeat('00ff5c0a0d09', 70001), 'hex')",
        "decode(repeat('e4b8ad', 1), 'hex')", "NULL"}},
      // No binary form is read for numeric: the whole row comes as text,
      // the bytea beside it included.
      {"numeric", {"12.50", "'NaN'", "NULL"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string table = "v" + std::to_string(++n);
    db().exec("CREATE TABLE " + table + " (k SERIAL PRIMARY KEY, x " + c.type + ", y BYTEA DEFAULT '\\x01ff')");
    for (const std::string& v : c.values) db().exec("INSERT INTO " + table + " (x) VALUES (" + v + ")");
    const std::vector<std::string> columns = {"k", "x", "y"};
    BoolSet bools;
    if (c.type == "boolean") bools.insert("x");
    const std::string scan = sql::scanStatement(table, columns, {"k"});

    Texts asText = canonicalRows(*conn->query(scan), false, columns, bools);
    ASSERT_EQ(asText.size(), c.values.size()) << c.type;
    EXPECT_EQ(canonicalRows(*conn->query(scan), true, columns, bools), asText) << c.type;
    EXPECT_EQ(canonicalRows(*conn->queryBinary(scan), true, columns, bools), asText) << c.type;
    EXPECT_EQ(canonicalRows(*conn->queryBinary(scan), false, columns, bools), asText) << c.type;

    std::string checksum;
    for (const std::string& row : asText) checksum = hashChain(checksum, row);
    sql::PgPool pool(db().dsn(), sql::PoolLimits{});
    EXPECT_EQ(target::targetScan(pool, table, columns, {"k"}, bools, {}),
              (TableSum{static_cast<int64_t>(asText.size()), checksum}))
        << c.type;
    pool.close();
  }
}

// A view is valid until the next row: the next row replaces it, and the end
// of the stream ends it cleanly, on either format.
TEST_F(ResultFormsTest, ViewsFollowTheCurrentRow) {
  db().exec("CREATE TABLE r (k INTEGER PRIMARY KEY, t TEXT, b BYTEA);"
            "INSERT INTO r VALUES (1, 'one', '\\x01'), (2, repeat('2', 100000), '\\x0202'), (3, '', '')");
  for (bool binary : {false, true}) {
    const std::string scan = "SELECT t, b FROM r ORDER BY k";
    auto rows = binary ? conn->queryBinary(scan) : conn->query(scan);
    std::vector<sql::ValueView> row;
    Texts seen;
    while (rows->nextView(row)) seen.push_back(std::string(row[0].s) + "|" + std::to_string(row[1].s.size()));
    EXPECT_EQ(seen, (Texts{"one|1", std::string(100000, '2') + "|2", "|0"})) << binary;
    EXPECT_FALSE(rows->nextView(row));
  }
  // The connection serves the next statement.
  std::vector<sql::Value> one;
  ASSERT_TRUE(conn->queryRow("SELECT 1", {}, one));
}

TEST_F(ResultFormsTest, ServerErrorsPassUpUnchanged) {
  db().exec("CREATE TABLE t (id TEXT PRIMARY KEY)");
  try {
    conn->queryBinary("SELECT nope FROM t");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "column \"nope\" does not exist");
  }
  try {
    auto rows = conn->queryBinary("SELECT 1 / (id::int - 2) FROM (VALUES ('1'), ('2')) v(id) ORDER BY id");
    std::vector<sql::ValueView> row;
    while (rows->nextView(row)) {
    }
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "division by zero");
  }
}

}  // namespace
}  // namespace ferrowain
