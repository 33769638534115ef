#include "ferrowain/verify/table_check.h"

#include "common/error.h"
#include "sql/statements.h"
#include "store/schema/table_shapes.h"
#include "target/shared_snapshot.h"
#include "target/target_shape.h"
#include "target/target_table.h"

namespace ferrowain::verify {

TableCheck checkTable(sql::PgConnection& target, sql::SqliteDb& source, const std::string& table, int64_t sourceRows,
                      std::size_t limit, const RowsRead& progress) {
  TableCheck c;
  c.table = table;
  c.sourceRows = sourceRows;
  try {
    target::inSavepoint(target, [&] {
      // Both sides are read through the target's catalogue: a column
      // retyped by hand would convert the source's values as it did the
      // target's, and compare equal. migrate's shape line says what differs.
      if (const store::TableShape* want = store::latestTableShape(table)) {
        std::string diff = target::shapeDifference(*want, target::targetTableShape(target, table));
        if (!diff.empty()) throw Error(diff);
      }
      target::TargetTable shape = target::readTargetTable(target, table);
      // The source statement first: a column the source lacks fails here,
      // before the target starts sending rows.
      sql::SqliteStmt src = source.prepare(sql::scanStatement(table, shape.columns, shape.keys));
      auto rows = target.query(sql::scanStatement(table, shape.columns, shape.keys, shape.textKeys));
      c.result = compareTable(src, *rows, shape.columns, shape.keys, shape.bools, target::rowFormOf(shape), limit,
                              progress);
    });
  } catch (const std::exception& e) {
    c.error = e.what();
  }
  return c;
}

Json TableCheck::toJson() const {
  Json j = Json::map();
  j.set("table", table);
  j.set("equal", equal());
  if (!error.empty()) {
    j.set("source_count", Json(static_cast<long long>(sourceRows)));
    j.set("error", error);
    return j;
  }
  j.set("source_count", Json(static_cast<long long>(result.source.count)));
  j.set("target_count", Json(static_cast<long long>(result.target.count)));
  j.set("source_checksum", result.source.checksum);
  j.set("target_checksum", result.target.checksum);
  j.set("missing_in_target", Json(static_cast<long long>(result.missingInTarget)));
  j.set("extra_in_target", Json(static_cast<long long>(result.extraInTarget)));
  j.set("values_differ", Json(static_cast<long long>(result.valuesDiffer)));
  if (result.keyOrderBroken) j.set("key_order_broken", true);
  Json list = Json::list();
  for (const RowDifference& d : result.differences) list.push(verify::toJson(d));
  j.set("differences", std::move(list));
  return j;
}

}  // namespace ferrowain::verify
