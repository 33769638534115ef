// Conversion between Values and libpq's wire forms.
//
// Results arrive in text format and are typed by column OID: bool, the
// integer types and the float types become Bool, Int and Float; bytea
// becomes Bytes; everything else is Text with its exact length.
//
// Parameters: Null is SQL NULL, Int, Float and Bool travel as text, Bytes in
// binary format. A Text travels in binary format (its exact bytes) where the
// statement's parameter type takes raw text or bytes; elsewhere it must go in
// text format, which libpq ends at the first NUL byte, so a Text holding a
// NUL there is refused instead of being cut short.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "sql/value.h"

namespace ferrowain::sql {

// Reads one result field (data/len as libpq gives them) into v.
void decodePgField(Oid type, const char* data, int len, bool isNull, Value& v);

// True when a parameter of this type accepts a Text as its raw bytes.
bool pgTakesRawText(Oid type);

// True when the parameters need the statement's parameter types to be
// encoded exactly (a Text or Bytes among them).
bool pgNeedsParamTypes(const std::vector<Value>& params);

// The parameter arrays of one execution; buffers are reused between rows.
class PgParams {
 public:
  // types: the statement's parameter types, or empty when unknown (then no
  // Text or Bytes may be among the parameters).
  void encode(const std::vector<Value>& params, const std::vector<Oid>& types);
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  std::vector<std::string> text_;  // text forms of numbers and booleans
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// Shortest round-trip text of a float as PostgreSQL reads it back.
std::string pgFloatText(double v);

}  // namespace ferrowain::sql
