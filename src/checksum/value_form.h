// How a source value goes into a target column: as the target will hold it,
// so that the copy sends it and both checksums see it in one form, or refused
// when the column could never give it back.
//
// SQLite keeps any storage class in any column, PostgreSQL one type per
// column. Taken as the target holds it: an integer in a boolean column (0
// false, any other true) and NULL there (false); a blob that is valid UTF-8
// without NUL in a text column that is not a key (as that text); a text in a bytea column (as
// its bytes); a whole real in an integer column (as that integer); an
// integer in a double column (as that double). Refused,
// naming column and row key: any other class in a boolean column, a number in
// a text column, a blob in a text key column (SQLite orders it after every
// text, the target among them), a text or blob in a numeric column, a number in a bytea
// column, a blob that is no valid text, a fractional real in an integer
// column and an integer that a double cannot hold exactly, and a text holding
// a NUL byte in any column but bytea. A column of any other type takes every
// other value as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "values/value.h"

namespace ferrowain {

enum class ColumnClass : uint8_t { Other, Bool, Text, Integer, Float, Bytes };

// The class of an information_schema.columns data_type.
ColumnClass columnClassOf(std::string_view dataType);

// Why a value cannot go into a column of that class as it is (one of the
// catalogue's reasons), or "" when it can; key for a primary-key column.
std::string_view formRefusal(ColumnClass column, bool key, const sql::ValueView& v);

// SQLite's name of a value's storage class ("TEXT", "BLOB", ...).
const char* storageClass(sql::Value::Kind kind);

class RowForm {
 public:
  // Every value as it is.
  RowForm() = default;
  // columns and dataTypes side by side; keys (a subset of columns) name the
  // row in a refusal.
  RowForm(const std::vector<std::string>& columns, const std::vector<std::string>& dataTypes,
          const std::vector<std::string>& keys);

  // Brings every value of the row into its column's form; throws
  // "列 c（type）不能原样保存源值：<why>，键 k=v" for a value it refuses.
  void apply(std::vector<sql::Value>& row) const;
  void apply(std::vector<sql::ValueView>& row) const;

  // The row's key as a refusal names it: k="v", ...
  std::string describeKey(const std::vector<sql::ValueView>& row) const;

 private:
  template <class V>
  void applyTo(std::vector<V>& row) const;
  template <class V>
  std::string keyText(const std::vector<V>& row) const;
  template <class V>
  [[noreturn]] void refuse(const std::vector<V>& row, std::size_t column, std::string_view why) const;

  std::vector<std::string> columns_, types_;
  std::vector<ColumnClass> classes_;
  std::vector<std::size_t> keys_;  // positions in the row
  std::vector<bool> isKey_;        // by position
  bool active_ = false;            // some column has a class to keep
};

}  // namespace ferrowain
