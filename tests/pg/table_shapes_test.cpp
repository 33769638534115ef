// The shapes migrate holds a target against are those the registry builds:
// its PostgreSQL statements give exactly these columns, types, nullability
// and keys, and its SQLite statements give a source whose every column has a
// copied column to go to.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/error.h"
#include "pg/migrate_test_support.h"
#include "source/source.h"
#include "source/source_columns.h"
#include "sql/sqlite.h"
#include "store/schema/table_shapes.h"
#include "store/sqlite_migrate.h"
#include "store/store.h"
#include "support/pg_fixture.h"
#include "support/temp_dir.h"
#include "destination/target_shape.h"

namespace ferrowain {
namespace {

std::string describe(const store::TableShape& t) {
  std::string out = t.name + " key(";
  for (const auto& k : t.primaryKey) out += k + " ";
  out += ")";
  for (const auto& c : t.columns) out += cat("\n  ", c.name, " ", c.type, " ", static_cast<int>(c.null));
  return out;
}

TEST(TableShapes, CoverTheCopiedTablesInCopyOrder) {
  std::vector<std::string> names;
  for (const auto& t : store::latestTableShapes()) names.push_back(t.name);
  EXPECT_EQ(names, copyOrder());
  for (const auto& t : store::latestTableShapes()) {
    EXPECT_FALSE(t.primaryKey.empty()) << t.name;
    EXPECT_TRUE(std::is_sorted(t.columns.begin(), t.columns.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }))
        << t.name;
  }
  EXPECT_EQ(store::latestTableShape("admission_leases"), nullptr);
  EXPECT_EQ(store::latestTableShape("users")->name, "users");
}

class TableShapesPg : public testing::MigratePgTest {};

TEST_F(TableShapesPg, AreWhatThePostgresRegistryBuilds) {
  store::openPostgres(db().dsn(), dir_.file("art"))->close();
  for (const store::TableShape& want : store::latestTableShapes()) {
    store::TableShape got = target::targetTableShape(pool(), want.name);
    EXPECT_EQ(describe(got), describe(want));
    EXPECT_EQ(target::shapeDifference(want, got), "");
  }
  EXPECT_NO_THROW(target::checkTargetShapes(pool(), copyOrder()));
  // The vector column, present only where the extension is, is no difference.
  db().exec("ALTER TABLE knowledge_vectors ADD COLUMN IF NOT EXISTS vec_pg REAL[]");
  EXPECT_NO_THROW(target::checkTargetShapes(pool(), {"knowledge_vectors"}));
}

TEST(TableShapes, SqliteRegistryColumnsAreTheCopiedOnes) {
  testing::TempDir dir;
  sql::SqliteDb src = sql::SqliteDb::open(dir.file("v25.db"), sql::SqliteDb::Mode::Create);
  store::migrateSqlite(src);
  for (const store::TableShape& want : store::latestTableShapes()) {
    std::vector<std::string> copied;
    for (const auto& c : want.columns)
      if (c.null != store::ColumnShape::kGenerated) copied.push_back(c.name);
    std::vector<std::string> have = sqliteColumns(src, want.name);
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have, copied) << want.name;
  }
  EXPECT_EQ(sqliteColumns(src, "no_such_table"), std::vector<std::string>{});
}

}  // namespace
}  // namespace ferrowain
