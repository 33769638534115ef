/*
 * Fills a table row by row through one INSERT that is prepared in the constructor and reused. The
 * typed setters each claim the next placeholder through next(), so call order alone decides which
 * column a value lands in. insert() then runs the statement and readies it for the next row.
 */
#include "table_writer.h"


#include "common/error.h"

namespace ferrowain::sample {

namespace {

// Columns a and b of table t give INSERT INTO "t"("a","b") VALUES(?,?).
std::string insertSql(std::string_view table, const std::vector<std::string>& columns) {
  std::string sql = cat("INSERT INTO \"", table, "\"(");
  std::string marks;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += cat(i ? "," : "", "\"", columns[i], "\"");
    marks += i ? ",?" : "?";
  }
  return sql + ") VALUES(" + marks + ")";
}

}  // namespace

TableWriter::TableWriter(sql::SqliteDb& db, std::string_view table, const std::vector<std::string>& columns)
    : table_(table),
      columns_(static_cast<int>(columns.size())),
      stmt_(withPrefix(cat("table ", table, ": "), [&] { return db.prepare(insertSql(table, columns)); })) {}

// SQLite numbers parameters from 1, hence the pre-increment. A surplus value throws before the
// count changes.
int TableWriter::next() {
  if (bound_ >= columns_) throw Error(cat("table ", table_, ": more values than columns"));
  return ++bound_;
}

TableWriter& TableWriter::text(std::string_view v) {
  stmt_.bind(next(), v);
  return *this;
}

TableWriter& TableWriter::integer(int64_t v) {
  stmt_.bind(next(), v);
  return *this;
}

TableWriter& TableWriter::real(double v) {
  stmt_.bindValue(next(), sql::Value::real(v));
  return *this;
}

TableWriter& TableWriter::blob(std::string_view v) {
  stmt_.bindValue(next(), sql::Value::bytes(v));
  return *this;
}

TableWriter& TableWriter::null() {
  stmt_.bindValue(next(), sql::Value::null());
  return *this;
}

void TableWriter::insert() {
  // next() already stops a surplus, so only a shortfall fails here.
  if (bound_ != columns_) throw Error(cat("table ", table_, ": ", bound_, " values for ", columns_, " columns"));
  withPrefix(cat("table ", table_, ": "), [&] { stmt_.step(); });
  stmt_.reset();
  bound_ = 0;
  ++rows_;
}

}  // namespace ferrowain::sample
