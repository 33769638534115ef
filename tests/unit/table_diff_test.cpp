// The row-by-row comparison of one table: two real SQLite files read in key
// order (the second standing in for the target's stream), merged on the key.
// The checksums must be the scans' own; the differences are checked against
// what was changed.
#include "ferrowain/verify/table_diff.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json.h"
#include "source/source_scan.h"
#include "sql/sqlite.h"
#include "sql/statements.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using verify::RowDifference;
using Kind = RowDifference::Kind;

// This order is shared by the table definition, the INSERT lists and the SELECTs, so values can be
// matched to columns by position.
const std::vector<std::string> kColumns = {"flag", "id", "name", "payload", "score"};
const std::vector<std::string> kKeys = {"id"};
// Columns compared by truth value: 7 equals 1, and NULL equals 0.
const BoolSet kBools = {"flag"};
// The columns have no declared type, so SQLite keeps each value in the storage class it was
// inserted with, and one column can hold a blob, a text and a NULL. For the same reason id is not
// an alias of the rowid and can take keys such as 2.5 or 'k'.
const char* kTable = "CREATE TABLE t (flag, id PRIMARY KEY, name, payload, score)";
const char* kRows =
    "INSERT INTO t VALUES (1, 1, 'a', x'0001', 0.5), (0, 2, 'b', NULL, 2.0), (1, 3, 'c', x'', -1),"
    " (NULL, 4, 'd', 'text', 1e300), (1, 5, 'e', NULL, NULL)";

// Holds a source and a target database, each built by its own script. The directory is declared
// first and is therefore destroyed last, after both connections to the files in it.
struct Sides {
  testing::TempDir dir;
  sql::SqliteDb source, target;
  Sides(const std::string& sourceSql, const std::string& targetSql) {
    source = sql::SqliteDb::open(dir.file("s.db"), sql::SqliteDb::Mode::Create);
    target = sql::SqliteDb::open(dir.file("t.db"), sql::SqliteDb::Mode::Create);
    source.exec(sourceSql);
    target.exec(targetSql);
  }
  // Prepares new statements on each call, so one pair of databases can be compared several times,
  // for example with different limits. A targetOrder changes the order of the target's rows alone;
  // the source stays in key order.
  verify::TableComparison compare(std::size_t limit = 10, const std::vector<std::string>& keys = kKeys,
                                  const std::string& targetOrder = "") {
    sql::SqliteStmt s = source.prepare(sql::scanStatement("t", kColumns, keys));
    std::string tsql = targetOrder.empty() ? sql::scanStatement("t", kColumns, keys)
                                           : "SELECT flag, id, name, payload, score FROM t ORDER BY " + targetOrder;
    sql::SqliteStmt t = target.prepare(tsql);
    return verify::compareTable(s, t, kColumns, keys, kBools, RowForm(), limit);
  }
};

// Compact JSON lets the expected differences be written as literals that show kind, key and
// columns at once.
std::string describe(const RowDifference& d) { return toCompactJson(verify::toJson(d)); }

std::vector<std::string> describeAll(const verify::TableComparison& c) {
  std::vector<std::string> out;
  for (const RowDifference& d : c.differences) out.push_back(describe(d));
  return out;
}

TEST(TableDiff, EqualTablesGiveTheScansChecksumsAndNoDifference) {
  Sides sides(std::string(kTable) + ";" + kRows,
              // The target's way of holding the same values: booleans as
              // other non-zero integers, 2.0 as the integer 2.
              std::string(kTable) + ";" + kRows + "; UPDATE t SET flag=7 WHERE id=1; UPDATE t SET score=2 WHERE id=2");
  verify::TableComparison c = sides.compare();
  EXPECT_TRUE(c.equal());
  // The comparison computes a checksum for each side while it merges; both must match what a
  // separate scan of the same table gives.
  EXPECT_EQ(c.source, sourceScan(sides.source, "t", kColumns, kKeys, kBools));
  EXPECT_EQ(c.target, sourceScan(sides.target, "t", kColumns, kKeys, kBools));
  EXPECT_EQ(c.source.count, 5);
  EXPECT_TRUE(c.differences.empty());
  EXPECT_EQ(c.missingInTarget + c.extraInTarget + c.valuesDiffer, 0);
}

TEST(TableDiff, EachChangeIsFoundWithItsKindKeyAndColumns) {
  // Kinds are named from the source's point of view: a row deleted from the target is missing, a
  // row added there is extra. Rows are paired by key alone, so changing id 3 to 6 gives one of
  // each instead of a changed value. Numbers sort before text, which puts 'k' after 9. Floats have
  // no tolerance: 0.5000000000000001 is the next double above 0.5 and counts as a difference.
  struct Case {
    const char* name;
    const char* change;  // run on the target's copy
    std::vector<std::string> want;
  } cases[] = {
      {"an update of two columns", "UPDATE t SET name='B', payload=x'00' WHERE id=2",
       {R"({"kind":"values_differ","key":{"id":2},"columns":["name","payload"]})"}},
      {"a boolean flipped", "UPDATE t SET flag=0 WHERE id=5",
       {R"({"kind":"values_differ","key":{"id":5},"columns":["flag"]})"}},
      {"a NULL boolean that stays false is no change", "UPDATE t SET flag=0 WHERE id=4", {}},
      {"a blob turned into the text of its bytes", "UPDATE t SET payload=CAST(x'0001' AS TEXT) WHERE id=1",
       {R"({"kind":"values_differ","key":{"id":1},"columns":["payload"]})"}},
      {"a float of another value", "UPDATE t SET score=0.5000000000000001 WHERE id=1",
       {R"({"kind":"values_differ","key":{"id":1},"columns":["score"]})"}},
      {"a deleted first row", "DELETE FROM t WHERE id=1", {R"({"kind":"missing_in_target","key":{"id":1}})"}},
      {"a deleted last row", "DELETE FROM t WHERE id=5", {R"({"kind":"missing_in_target","key":{"id":5}})"}},
      {"an inserted row in the middle", "INSERT INTO t VALUES (0, 2.5, 'x', NULL, NULL)",
       {R"({"kind":"extra_in_target","key":{"id":2.5}})"}},
      {"rows added after the end", "INSERT INTO t VALUES (0, 9, 'x', NULL, NULL), (0, 'k', 'y', NULL, NULL)",
       {R"({"kind":"extra_in_target","key":{"id":9}})", R"({"kind":"extra_in_target","key":{"id":"k"}})"}},
      {"everything gone", "DELETE FROM t",
       {R"({"kind":"missing_in_target","key":{"id":1}})", R"({"kind":"missing_in_target","key":{"id":2}})",
        R"({"kind":"missing_in_target","key":{"id":3}})", R"({"kind":"missing_in_target","key":{"id":4}})",
        R"({"kind":"missing_in_target","key":{"id":5}})"}},
      {"a key replaced", "UPDATE t SET id=6 WHERE id=3",
       {R"({"kind":"missing_in_target","key":{"id":3}})", R"({"kind":"extra_in_target","key":{"id":6}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sides sides(std::string(kTable) + ";" + kRows, std::string(kTable) + ";" + kRows + ";" + c.change);
    verify::TableComparison got = sides.compare();
    EXPECT_EQ(describeAll(got), c.want);
    EXPECT_EQ(got.equal(), c.want.empty());
    // The default limit of 10 exceeds the five differences of the largest case, so here the list
    // is complete and its size must equal the sum of the counts.
    EXPECT_EQ(static_cast<std::size_t>(got.missingInTarget + got.extraInTarget + got.valuesDiffer), c.want.size());
    // The checksums have to cover whole tables even when rows are unpaired, as when the target is
    // empty.
    EXPECT_EQ(got.source, sourceScan(sides.source, "t", kColumns, kKeys, kBools));
    EXPECT_EQ(got.target, sourceScan(sides.target, "t", kColumns, kKeys, kBools));
  }
}

TEST(TableDiff, TheLimitBoundsTheListNotTheCounts) {
  // The recursive query generates ids 1 to 5000, enough for the differences to run far past the
  // limit.
  std::string many = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000) "
                     "INSERT INTO t SELECT i%2, i, 'n'||i, NULL, i FROM n";
  Sides sides(std::string(kTable) + ";" + many,
              std::string(kTable) + ";" + many + "; UPDATE t SET name='changed' WHERE id%100=0; DELETE FROM t WHERE id%7=0");
  verify::TableComparison c = sides.compare(3);
  // Key order: 7 missing, 14 missing, then 100 changed.
  EXPECT_EQ(describeAll(c), (std::vector<std::string>{R"({"kind":"missing_in_target","key":{"id":7}})",
                                                      R"({"kind":"missing_in_target","key":{"id":14}})",
                                                      R"({"kind":"missing_in_target","key":{"id":21}})"}));
  // 5000 / 7 rounded down is 714; counting goes on after the list has filled up at its third
  // entry.
  EXPECT_EQ(c.missingInTarget, 714);
  EXPECT_EQ(c.valuesDiffer, 50 - 7);  // the multiples of 700 are gone instead
  EXPECT_EQ(c.extraInTarget, 0);
  // A limit of 0 is taken literally and keeps no entries; it does not mean unlimited.
  EXPECT_TRUE(sides.compare(0).differences.empty());
}

// Names sort by their UTF-8 bytes: 'B' (42 hex) before 'a' (61), 'e' (65) and 'é' (C3 A9). Within
// 'a' the ids sort as numbers, 1, 2, 10. The merge must follow the same order as SQLite, or equal
// rows would fail to meet.
TEST(TableDiff, CompositeKeysCompareColumnByColumnInByteOrder) {
  const char* table = "CREATE TABLE t (flag, id, name, payload, score, PRIMARY KEY (name, id))";
  const char* rows = "INSERT INTO t VALUES (0, 1, 'B', NULL, 0), (0, 2, 'a', NULL, 0), (0, 1, 'a', NULL, 0),"
                     " (0, 10, 'a', NULL, 0), (0, 1, 'é', NULL, 0), (0, 1, 'e', NULL, 0)";
  // Deleting 'é' while 'e' stays shows that the two are distinct keys.
  Sides sides(std::string(table) + ";" + rows, std::string(table) + ";" + rows + "; DELETE FROM t WHERE name='é';"
                                                   "UPDATE t SET score=1 WHERE name='B'");
  verify::TableComparison c = sides.compare(10, {"name", "id"});
  // The JSON lists id before name although the key order is name, then id.
  EXPECT_EQ(describeAll(c), (std::vector<std::string>{R"({"kind":"values_differ","key":{"id":1,"name":"B"},"columns":["score"]})",
                                                      R"({"kind":"missing_in_target","key":{"id":1,"name":"é"}})"}));
}

// A stream in another order than the key's cannot be paired; the comparison
// says so instead of reporting every row as missing and extra.
TEST(TableDiff, AStreamOutOfKeyOrderIsReportedOnce) {
  Sides sides(std::string(kTable) + ";" + kRows, std::string(kTable) + ";" + kRows);
  // The target delivers 5, 4, 3, 2, 1. The first step down, from 5 to 4, breaks the order, so 4 is
  // the key reported.
  verify::TableComparison c = sides.compare(10, kKeys, "id DESC");
  EXPECT_TRUE(c.keyOrderBroken);
  EXPECT_EQ(describeAll(c), (std::vector<std::string>{R"({"kind":"key_order","key":{"id":4}})"}));
  // Source rows 1 to 4 sort before the target's first key 5, yet none of them may remain counted
  // as missing once the order is known to be broken.
  EXPECT_EQ(c.missingInTarget + c.extraInTarget + c.valuesDiffer, 0);
  EXPECT_FALSE(c.equal());
  // Both streams are still read to their ends, so the row counts stay complete.
  EXPECT_EQ(c.source.count, 5);
  EXPECT_EQ(c.target.count, 5);
}

// The source side is read in the form the target's columns hold, as
// migrate's copy and scan read it: a blob of valid UTF-8 in a text column is
// that text; a value the column could not hold fails the table.
TEST(TableDiff, SourceValuesAreComparedInTheTargetsForm) {
  // Given by position for kColumns, so payload is the second "text".
  const std::vector<std::string> types = {"boolean", "bigint", "text", "text", "double precision"};
  RowForm form(kColumns, types, kKeys);
  // The bytes 68 69 are "hi" in UTF-8, the same text that the target holds.
  Sides sides(std::string(kTable) + "; INSERT INTO t VALUES (1, 1, 'a', x'6869', 0.5)",
              std::string(kTable) + "; INSERT INTO t VALUES (1, 1, 'a', 'hi', 0.5)");
  auto compareWith = [&](const RowForm& f) {
    sql::SqliteStmt s = sides.source.prepare(sql::scanStatement("t", kColumns, kKeys));
    sql::SqliteStmt t = sides.target.prepare(sql::scanStatement("t", kColumns, kKeys));
    return verify::compareTable(s, t, kColumns, kKeys, kBools, f, 10);
  };
  EXPECT_TRUE(compareWith(form).equal());
  // A default RowForm converts nothing, so the blob and the text remain different values.
  EXPECT_EQ(describeAll(compareWith(RowForm())),
            (std::vector<std::string>{R"({"kind":"values_differ","key":{"id":1},"columns":["payload"]})"}));
  // The byte FF cannot occur in UTF-8, so this blob has no text form and the comparison throws
  // instead of reporting a difference.
  sides.source.exec("UPDATE t SET payload=x'ff'");
  EXPECT_THROW(compareWith(form), Error);
}

TEST(TableDiff, ARowOfAnotherWidthIsAnError) {
  Sides sides(std::string(kTable) + ";" + kRows, std::string(kTable) + ";" + kRows);
  sql::SqliteStmt s = sides.source.prepare(sql::scanStatement("t", kColumns, kKeys));
  // Gives two values per row where kColumns names five; the comparison must throw instead of
  // matching the columns that happen to be there.
  sql::SqliteStmt t = sides.target.prepare("SELECT flag, id FROM t ORDER BY id");
  EXPECT_THROW(verify::compareTable(s, t, kColumns, kKeys, kBools, RowForm(), 10), Error);
}

}  // namespace
}  // namespace ferrowain
