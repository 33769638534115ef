// One reader of the target's catalogue, in an order of its own: columns by
// the bytes of their names and the key in its index's order, whatever the
// database's collation, for the copy's table and the shape check alike.
#include "destination/table_catalogue.h"

#include <gtest/gtest.h>

#include "destination/target_shape.h"
#include "destination/target_table.h"
#include "support/pg_fixture.h"

namespace ferrowain::target {
namespace {

using Names = std::vector<std::string>;
using ferrowain::BoolSet;

TEST(TableCatalogue, ColumnsInByteOrderAndTheKeyInIndexOrderWhateverTheCollation) {
  if (testing::sandboxDsn().empty()) GTEST_SKIP() << "no sandbox server";
  // In en_US "a" sorts before "B"; in byte order "B" comes first. The key is
  // declared (c, a), against the columns' own order.
  testing::ScratchDatabase db("LC_COLLATE 'en_US.UTF-8' LC_CTYPE 'en_US.UTF-8'");
  db.exec(
      "CREATE TABLE pair (\"B\" text, a int NOT NULL, c text NOT NULL, g int GENERATED ALWAYS AS (a * 2) STORED, "
      "vec_pg text, PRIMARY KEY (c, a))");
  db.exec("CREATE TABLE loose (z text, \"Y\" boolean)");
  sql::PgPool pool(db.dsn(), sql::PoolLimits{});

  TableCatalogue cat = readTableCatalogue(pool, "pair");
  Names names;
  for (const CatalogueColumn& c : cat.columns) names.push_back(c.name);
  EXPECT_EQ(names, (Names{"B", "a", "c", "g"}));
  EXPECT_EQ(cat.primaryKey, (Names{"c", "a"}));

  TargetTable t = readTargetTable(pool, "pair");
  EXPECT_EQ(t.columns, (Names{"B", "a", "c"}));
  EXPECT_EQ(t.types, (Names{"text", "integer", "text"}));
  EXPECT_EQ(t.keys, (Names{"c", "a"}));
  EXPECT_EQ(t.textKeys, (std::set<std::string>{"c"}));

  store::TableShape shape = targetTableShape(pool, "pair");
  ASSERT_EQ(shape.columns.size(), 4u);
  EXPECT_EQ(shape.columns[0].null, store::ColumnShape::kNullable);
  EXPECT_EQ(shape.columns[1].null, store::ColumnShape::kNotNull);
  EXPECT_EQ(shape.columns[3].null, store::ColumnShape::kGenerated);
  EXPECT_EQ(shape.primaryKey, (Names{"c", "a"}));

  // Without a primary key the scan orders by every column, in the same order.
  TargetTable loose = readTargetTable(pool, "loose");
  EXPECT_EQ(loose.keys, (Names{"Y", "z"}));
  EXPECT_EQ(loose.bools, (BoolSet{"Y"}));

  EXPECT_TRUE(readTableCatalogue(pool, "absent").columns.empty());
  EXPECT_TRUE(targetTableShape(pool, "absent").columns.empty());
}

}  // namespace
}  // namespace ferrowain::target
