// Conversion between Values and libpq's wire forms.
//
// Results are typed by column OID: bool, the integer types and the float
// types become Bool, Int and Float; bytea becomes Bytes; everything else is
// Text with its exact length. They arrive in text format, or in binary format
// where every column's type has a binary form read here (a bytea then comes
// as its bytes, where the text format doubles it into hex); both formats give
// the same values.
//
// Parameters: Null is SQL NULL, Int, Float and Bool travel as text, Bytes in
// binary format. A Text travels in binary format (its exact bytes) where the
// statement's parameter type takes raw text or bytes; elsewhere it must go in
// text format, which libpq ends at the first NUL byte, so a Text holding a
// NUL there is refused instead of being cut short.
#pragma once

#include <libpq-fe.h>

#include <span>
#include <string>
#include <vector>

#include "values/value.h"

namespace ferrowain::sql {

enum class PgFormat { Text = 0, Binary = 1 };

// Reads one result field (data/len as libpq gives them) into v.
void decodePgField(Oid type, const char* data, int len, bool isNull, Value& v, PgFormat format = PgFormat::Text);

// The same without a copy: a text, and a bytea in binary format, point into
// data; a bytea in text format is decoded into scratch, which v then views.
void decodePgFieldView(Oid type, const char* data, int len, bool isNull, PgFormat format, std::string& scratch,
                       ValueView& v);

// True when decodePgField reads this type's binary form.
bool pgBinaryReadable(Oid type);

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
  // The same over views: a Text or Bytes sent in binary format is not
  // copied, so the views must stay valid until libpq has taken the
  // parameters (the call that sends them).
  void encode(std::span<const ValueView> params, const std::vector<Oid>& types);
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }
  // The bytes of all values together.
  std::size_t bytes() const;

 private:
  std::vector<ValueView> views_;
  std::vector<std::string> text_;  // text forms of numbers, booleans and texts sent as text
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// Shortest round-trip text of a float as PostgreSQL reads it back.
std::string pgFloatText(double v);

}  // namespace ferrowain::sql
