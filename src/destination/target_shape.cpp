/*
 * Holds the target's tables against the registry's shapes and throws the first mismatch as a
 * finding. Catalogue facts are first mapped to the registry's own TableShape, so that both sides
 * compare field by field. The comparison works on these two values alone and goes from a missing
 * table through the columns to the primary key.
 */
#include "destination/target_shape.h"

#include <map>

#include "common/error.h"
#include "common/messages.h"
#include "destination/table_catalogue.h"
#include "sql/pg_pool.h"
#include "store/migration_runner.h"

namespace ferrowain::target {

using store::ColumnShape;
using store::TableShape;

TableShape targetTableShape(sql::PgPool& db, const std::string& table) {
  TableCatalogue c = readTableCatalogue(db, table);
  TableShape t;
  t.name = table;
  for (const CatalogueColumn& col : c.columns) {
    // Generated outranks NOT NULL: a generated column that is also NOT NULL becomes kGenerated,
    // and its nullability is not compared.
    ColumnShape::Null null = col.generated ? ColumnShape::kGenerated
                             : col.notNull ? ColumnShape::kNotNull
                                           : ColumnShape::kNullable;
    t.columns.push_back({col.name, col.type, null});
  }
  t.primaryKey = c.primaryKey;
  return t;
}

namespace {

std::string nullText(ColumnShape::Null n) {
  switch (n) {
    case ColumnShape::kNullable: return std::string(msg::kShapeNullable.text);
    case ColumnShape::kNotNull: return std::string(msg::kShapeNotNull.text);
    case ColumnShape::kGenerated: return std::string(msg::kShapeGenerated.text);
  }
  return "";
}

// A key of a and b gives "(a, b)"; a table without a primary key gives "()".
std::string keyText(const std::vector<std::string>& key) {
  std::string out = "(";
  for (std::size_t i = 0; i < key.size(); ++i) out += (i ? ", " : "") + key[i];
  return out + ")";
}

}  // namespace

std::string shapeDifference(const TableShape& want, const TableShape& got) {
  if (got.columns.empty()) return msg::fill(msg::kTargetTableMissing, want.name);
  auto differs = [&](const std::string& what) {
    return msg::fill(msg::kTargetShapeDiffers, want.name, store::latestMigrationVersion(), what);
  };
  std::map<std::string, const ColumnShape*> have;
  // The map points into got.columns, which must stay unchanged while it is used.
  for (const ColumnShape& c : got.columns) have[c.name] = &c;
  for (const ColumnShape& w : want.columns) {
    auto it = have.find(w.name);
    if (it == have.end()) return differs(msg::fill(msg::kShapeMissingColumn, w.name));
    const ColumnShape& g = *it->second;
    if (g.type != w.type) return differs(msg::fill(msg::kShapeColumnType, w.name, g.type, w.type));
    if (g.null != w.null) return differs(msg::fill(msg::kShapeColumnNull, w.name, nullText(g.null), nullText(w.null)));
    // Matched columns leave the map, so what remains after the loop is what only the target has:
    // with a, b wanted and a, b, c found, c is left and reported.
    have.erase(it);
  }
  if (!have.empty()) return differs(msg::fill(msg::kShapeExtraColumn, have.begin()->first));
  // The order of key columns counts: (a, b) differs from (b, a).
  if (got.primaryKey != want.primaryKey)
    return differs(msg::fill(msg::kShapePrimaryKey, keyText(got.primaryKey), keyText(want.primaryKey)));
  return "";
}

void checkTargetShapes(sql::PgPool& db, const std::vector<std::string>& tables) {
  for (const std::string& table : tables) {
    const TableShape* want = store::latestTableShape(table);
    // A table the registry has no shape for is passed over, not refused.
    if (want == nullptr) continue;
    std::string diff = shapeDifference(*want, targetTableShape(db, table));
    if (!diff.empty()) throw Error::finding(diff);
  }
}

}  // namespace ferrowain::target
