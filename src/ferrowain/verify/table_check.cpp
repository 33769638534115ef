#include "ferrowain/verify/table_check.h"

#include "common/error.h"
#include "sql/statements.h"
#include "checksum/value_form.h"
#include "common/messages.h"
#include "source/source_columns.h"
#include "store/migration_runner.h"
#include "store/schema/table_shapes.h"
#include "destination/savepoint.h"
#include "destination/target_table.h"

namespace ferrowain::verify {

namespace {

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

bool among(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (sameName(n, name)) return true;
  return false;
}

// Both sides are read through the target's columns and types, so a target
// table that lost a column the source has, or whose column was retyped into
// another kind than version 25 gives it (an integer turned boolean makes
// every non-zero value true on both sides), would compare equal. Such a
// table is named with migrate's shape line instead. Differences the
// comparison sees through (nullability, the key, integer against bigint)
// are left alone, so a copy made by other means is still compared.
void refuseBlindShape(sql::SqliteDb& source, const target::TargetTable& t) {
  const store::TableShape* want = store::latestTableShape(t.name);
  auto differs = [&](const std::string& what) {
    return Error::finding(msg::fill(msg::kTargetShapeDiffers, t.name, store::latestMigrationVersion(), what));
  };
  std::vector<std::string> sourceColumns = sqliteColumns(source, t.name);
  for (const std::string& c : sourceColumns)
    if (!among(t.columns, c)) throw differs(msg::fill(msg::kShapeMissingColumn, c));
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    const store::ColumnShape* w = nullptr;
    if (want != nullptr)
      for (const store::ColumnShape& c : want->columns)
        if (c.name == t.columns[i]) w = &c;
    if (w == nullptr) {
      if (!among(sourceColumns, t.columns[i])) throw differs(msg::fill(msg::kShapeExtraColumn, t.columns[i]));
    } else if (columnClassOf(t.types[i]) != columnClassOf(w->type)) {
      throw differs(msg::fill(msg::kShapeColumnType, t.columns[i], t.types[i], w->type));
    }
  }
}

}  // namespace

TableCheck checkTable(sql::PgConnection& target, sql::SqliteDb& source, const std::string& table, int64_t sourceRows,
                      std::size_t limit, const RowsRead& progress) {
  TableCheck c;
  c.table = table;
  c.sourceRows = sourceRows;
  try {
    target::inSavepoint(target, [&] {
      target::TargetTable shape = target::readTargetTable(target, table);
      refuseBlindShape(source, shape);
      // The source statement first: a column the source lacks fails here,
      // before the target starts sending rows.
      sql::SqliteStmt src = source.prepare(sql::scanStatement(table, shape.columns, shape.keys));
      // Binary results where the types allow: a bytea arrives as its bytes, not as hex of twice their size.
      auto rows = target.queryBinary(sql::scanStatement(table, shape.columns, shape.keys, shape.textKeys));
      c.result = compareTable(src, *rows, shape.columns, shape.keys, shape.bools, target::rowFormOf(shape), limit,
                              progress);
    });
  } catch (const Error& e) {
    c.error = e.what();
    c.unchecked = !e.isFinding();
  } catch (const std::exception& e) {
    c.error = e.what();
    c.unchecked = true;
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
