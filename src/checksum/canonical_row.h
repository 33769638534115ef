// The canonical text of a row: [{"K":name,"V":value},...] without spaces, in
// the given column order, booleans per sqliteBool in boolean columns and byte
// strings as Base64. Checksums over it are stored and compared across runs,
// so the form must never change.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "checksum/bool_rule.h"
#include "values/value.h"

namespace ferrowain {

// Takes the text written so far out of the encoder's buffer (into a digest).
class TextDrain {
 public:
  virtual void drain(std::string& out) = 0;

 protected:
  ~TextDrain() = default;
};

// Encodes rows of one column list. The text between two values, "[" or "},"
// then {"K":"name","V":, is built once per column, so a row costs only its
// values.
class RowEncoder {
 public:
  RowEncoder(const std::vector<std::string>& columns, const BoolSet& bools);

  // Appends the canonical text of values to out; a row of another width is an
  // Error. With a drain, out is drained whenever it grows long, and a large
  // value is written in pieces with a drain after each, so out never holds
  // more than about a megabyte of the row; the bytes are those of the row
  // written whole.
  void encode(const sql::ValueView* values, std::size_t n, std::string& out, TextDrain* drain = nullptr) const;

 private:
  std::vector<std::string> heads_;
  std::vector<bool> isBool_;
};

std::string canonicalRow(const std::vector<std::string>& columns, const std::vector<sql::Value>& values,
                         const BoolSet& bools);

}  // namespace ferrowain
