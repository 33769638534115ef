// Inserts rows into one table through a single prepared statement. Values
// are bound in column order; insert() checks that every column got one, so
// a generator that skips a column fails at once instead of shifting values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sqlite.h"

namespace ferrowain::sample {

class TableWriter {
 public:
  TableWriter(sql::SqliteDb& db, std::string_view table, const std::vector<std::string>& columns);

  TableWriter& text(std::string_view v);
  TableWriter& integer(int64_t v);
  TableWriter& flag(bool v) { return integer(v ? 1 : 0); }
  TableWriter& real(double v);
  TableWriter& blob(std::string_view v);
  TableWriter& null();
  // NULL when isNull, else the text.
  TableWriter& textOrNull(bool isNull, std::string_view v) { return isNull ? null() : text(v); }

  void insert();
  int64_t rows() const { return rows_; }

 private:
  int next();

  std::string table_;
  int columns_;
  int bound_ = 0;
  int64_t rows_ = 0;
  sql::SqliteStmt stmt_;
};

}  // namespace ferrowain::sample
