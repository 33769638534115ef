/*
 * Turns values into their canonical form, testing for a boolean column first, so a byte string
 * there becomes false rather than Base64 text.
 */
#include "checksum/bool_rule.h"

#include "common/digest.h"

namespace ferrowain {

using sql::Value;

bool sqliteBool(const sql::ValueView& v) {
  switch (v.kind) {
    case Value::Kind::Bool: return v.b;
    case Value::Kind::Int: return v.i != 0;
    default: return false;
  }
}

Value normalize(const Value& v, bool isBool) {
  if (isBool) return Value::boolean(sqliteBool(v));
  if (v.kind == Value::Kind::Bytes) return Value::text(base64(v.s));
  return v;
}

}  // namespace ferrowain
