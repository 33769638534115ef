// The difference between two snapshots of one table: two real SQLite files
// read in key order and merged on the key. Each change must be found once,
// in key order, with the newer side's checksum exactly its own scan's; the
// changes kept on disk must read back as the snapshot held them.
#include "ferrowain/catchup/difference.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "ferrowain/catchup/change_spill.h"
#include "source/source_scan.h"
#include "sql/sqlite.h"
#include "sql/statements.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using catchup::ChangeCounts;

const std::vector<std::string> kColumns = {"flag", "id", "name", "score"};
const std::vector<std::string> kKeys = {"id"};
const BoolSet kBools = {"flag"};
const char* kTable = "CREATE TABLE t (flag, id PRIMARY KEY, name, score);";

// Writes each change as "D 3", "I 4" or "U 2" (the id's canonical text).
struct Recorder : catchup::ChangeSink {
  std::vector<std::string> seen;
  static std::string id(const std::vector<sql::ValueView>& row) {
    const sql::ValueView& v = row[1];
    switch (v.kind) {
      case sql::Value::Kind::Int: return std::to_string(v.i);
      case sql::Value::Kind::Text: return "'" + std::string(v.s) + "'";
      case sql::Value::Kind::Bytes: return "x" + std::to_string(v.s.size());
      case sql::Value::Kind::Float: return std::to_string(v.f);
      default: return "null";
    }
  }
  void deleted(const std::vector<sql::ValueView>& row) override { seen.push_back("D " + id(row)); }
  void upserted(const std::vector<sql::ValueView>& row, bool inserted) override {
    seen.push_back((inserted ? "I " : "U ") + id(row));
  }
};

struct Snapshots {
  testing::TempDir dir;
  sql::SqliteDb older, newer;
  Snapshots(const std::string& olderSql, const std::string& newerSql) {
    older = sql::SqliteDb::open(dir.file("s1.db"), sql::SqliteDb::Mode::Create);
    newer = sql::SqliteDb::open(dir.file("s2.db"), sql::SqliteDb::Mode::Create);
    older.exec(olderSql);
    newer.exec(newerSql);
  }
  catchup::TableDifference diff(Recorder* sink, const RowForm& form = RowForm(),
                                const std::vector<std::string>& keys = kKeys, const std::string& olderOrder = "") {
    sql::SqliteStmt a = older.prepare(olderOrder.empty() ? sql::scanStatement("t", kColumns, keys)
                                                         : "SELECT flag, id, name, score FROM t" + olderOrder);
    sql::SqliteStmt b = newer.prepare(sql::scanStatement("t", kColumns, keys));
    return catchup::diffTable(a, b, kColumns, keys, kBools, form, sink);
  }
  TableSum newerScan(const RowForm& form = RowForm(), const std::vector<std::string>& keys = kKeys) {
    return sourceScan(newer, "t", kColumns, keys, kBools, nullptr, &form);
  }
};

TEST(CatchUpDifference, EveryKindOfChangeInKeyOrder) {
  struct Case {
    const char* name;
    std::string older, newer;
    std::vector<std::string> changes;
    ChangeCounts counts;
  } cases[] = {
      {"one of each", "INSERT INTO t VALUES (1,1,'a',1),(1,2,'b',2),(1,3,'c',3)",
       "INSERT INTO t VALUES (1,2,'B',2),(1,3,'c',3),(1,4,'d',4)", {"D 1", "U 2", "I 4"}, {1, 1, 1}},
      {"inserts at both ends", "INSERT INTO t VALUES (1,5,'a',1),(1,6,'b',2)",
       "INSERT INTO t VALUES (1,-9,'z',0),(1,5,'a',1),(1,6,'b',2),(1,9223372036854775807,'m',0)",
       {"I -9", "I 9223372036854775807"}, {2, 0, 0}},
      {"deletes at both ends", "INSERT INTO t VALUES (1,-9,'z',0),(1,5,'a',1),(1,6,'b',2),(1,99,'m',0)",
       "INSERT INTO t VALUES (1,5,'a',1),(1,6,'b',2)", {"D -9", "D 99"}, {0, 0, 2}},
      {"updates at both ends", "INSERT INTO t VALUES (1,1,'a',1),(1,2,'b',2),(1,3,'c',3)",
       "INSERT INTO t VALUES (0,1,'a',1),(1,2,'b',2),(1,3,'c',NULL)", {"U 1", "U 3"}, {0, 2, 0}},
      {"both empty", "", "", {}, {0, 0, 0}},
      {"a new table's rows", "", "INSERT INTO t VALUES (1,1,'a',1),(1,2,'b',2)", {"I 1", "I 2"}, {2, 0, 0}},
      {"a table emptied", "INSERT INTO t VALUES (1,1,'a',1),(1,2,'b',2)", "", {"D 1", "D 2"}, {0, 0, 2}},
      {"nothing changed", "INSERT INTO t VALUES (1,1,'a',1),(NULL,2,NULL,x'00')",
       "INSERT INTO t VALUES (1,1,'a',1),(NULL,2,NULL,x'00')", {}, {0, 0, 0}},
      // SQLite orders numbers, then texts, then blobs: 10 and '10' are two
      // keys, and the merge must pair neither with the other.
      {"keys of every storage class", "INSERT INTO t VALUES (1,10,'n',0),(1,'10','t',0),(1,x'0a','b',0)",
       "INSERT INTO t VALUES (1,2.5,'r',0),(1,10,'n',0),(1,'09','t',0),(1,x'0a','B',0)",
       {"I 2.500000", "I '09'", "D '10'", "U x1"}, {2, 1, 1}},
      // The boolean rule: 2 and 1 are both true, NULL and 0 both false.
      {"a boolean held another way is no change", "INSERT INTO t VALUES (1,1,'a',0),(0,2,'b',0)",
       "INSERT INTO t VALUES (2,1,'a',0),(NULL,2,'b',0)", {}, {0, 0, 0}},
      {"a text that became a blob", "INSERT INTO t VALUES (1,1,'ab',0)", "INSERT INTO t VALUES (1,1,x'6162',0)",
       {"U 1"}, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshots s(std::string(kTable) + c.older, std::string(kTable) + c.newer);
    Recorder sink;
    catchup::TableDifference d = s.diff(&sink);
    EXPECT_EQ(sink.seen, c.changes);
    EXPECT_EQ(d.counts, c.counts);
    EXPECT_EQ(d.newer, s.newerScan()) << "the newer side's sum must be its own scan's";
    // Without a sink only the counting is done, and it agrees.
    EXPECT_EQ(s.diff(nullptr).counts, c.counts);
  }
}

// Rows are compared as the target will hold them: an integer and the same
// whole real in a double column give the same canonical row.
TEST(CatchUpDifference, ComparesRowsInTheTargetsForm) {
  Snapshots s(std::string(kTable) + "INSERT INTO t VALUES (1,1,'a',3),(1,2,'b',4)",
              std::string(kTable) + "INSERT INTO t VALUES (1,1,'a',3.0),(1,2,'b',4.5)");
  RowForm form(kColumns, {"boolean", "bigint", "text", "double precision"}, kKeys);
  Recorder sink;
  catchup::TableDifference d = s.diff(&sink, form);
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"U 2"}));
  EXPECT_EQ(d.newer, s.newerScan(form));
}

// A table without a primary key tells rows apart by every column: a row
// held twice and then once is one delete.
TEST(CatchUpDifference, RowsWithoutAKeyAreCountedOneByOne) {
  const std::string table = "CREATE TABLE t (flag, id, name, score);";
  Snapshots s(table + "INSERT INTO t VALUES (1,1,'a',1),(1,1,'a',1),(1,2,'b',2)",
              table + "INSERT INTO t VALUES (1,1,'a',1),(1,2,'b',2),(1,2,'b',2),(1,3,'c',3)");
  Recorder sink;
  catchup::TableDifference d = s.diff(&sink, RowForm(), kColumns);
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"D 1", "I 2", "I 3"}));
  EXPECT_EQ(d.newer, s.newerScan(RowForm(), kColumns));
}

// A side that is not in key order cannot be paired: refused, not taken
// for a pile of inserts and deletes.
TEST(CatchUpDifference, AStreamOutOfKeyOrderIsRefused) {
  Snapshots s(std::string(kTable) + "INSERT INTO t VALUES (1,2,'b',2),(1,1,'a',1)",
              std::string(kTable) + "INSERT INTO t VALUES (1,1,'a',1),(1,2,'b',2)");
  Recorder sink;
  try {
    s.diff(&sink, RowForm(), kKeys, " ORDER BY rowid");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "--from 快照的行未按键序返回：无法配对两个快照的行");
  }
}

// What the spill keeps reads back in the storage classes it was given,
// deletes and upserts apart, each in the order found.
TEST(CatchUpDifference, SpilledChangesReadBackAsHeld) {
  Snapshots s(std::string(kTable) + "INSERT INTO t VALUES (1,1,'a',1),(1,2,'b',2),(0,3,x'00ff',NULL)",
              std::string(kTable) +
                  "INSERT INTO t VALUES (1,2,'b',2.5),(0,3,x'00ff',NULL),(NULL,4,'d' || char(0) || 'e',-7)");
  catchup::SpillDir dir;
  std::string dirPath = dir.path();
  {
    catchup::ChangeSpill spill(dir, 0, kColumns.size());
    sql::SqliteStmt a = s.older.prepare(sql::scanStatement("t", kColumns, kKeys));
    sql::SqliteStmt b = s.newer.prepare(sql::scanStatement("t", kColumns, kKeys));
    catchup::diffTable(a, b, kColumns, kKeys, kBools, RowForm(), &spill);
    spill.finish();
    std::vector<sql::Value> row;
    sql::SqliteStmt deleted = spill.deletedRows();
    ASSERT_TRUE(deleted.next(row));
    EXPECT_EQ(row[1], sql::Value::integer(1));
    EXPECT_EQ(row[2], sql::Value::text("a"));
    EXPECT_FALSE(deleted.next(row));
    sql::SqliteStmt upserted = spill.upsertedRows();
    ASSERT_TRUE(upserted.next(row));
    EXPECT_EQ(row[1], sql::Value::integer(2));
    EXPECT_EQ(row[3], sql::Value::real(2.5));
    ASSERT_TRUE(upserted.next(row));
    EXPECT_EQ(row[0], sql::Value::null());
    EXPECT_EQ(row[2], sql::Value::text(std::string("d\0e", 3)));
    EXPECT_EQ(row[3], sql::Value::integer(-7));
    EXPECT_FALSE(upserted.next(row));
  }
  EXPECT_TRUE(testing::namesIn(dirPath).empty()) << "a spill's file goes with it";
}

}  // namespace
}  // namespace ferrowain
