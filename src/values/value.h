// One database value as both sides hand it over. Not a variant on purpose: a
// row of Values is reused from row to row, so a text keeps its buffer.
#pragma once

#include <cstring>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferrowain::sql {

struct Value {
  enum class Kind : uint8_t { Null, Int, Float, Text, Bytes, Bool };

  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;  // the bytes of a Text or Bytes value (exact length, may hold NUL)

  void setNull() { kind = Kind::Null; }
  void setInt(int64_t v) { kind = Kind::Int; i = v; }
  void setFloat(double v) { kind = Kind::Float; f = v; }
  void setBool(bool v) { kind = Kind::Bool; b = v; }
  void setText(std::string_view v) { kind = Kind::Text; s.assign(v.data(), v.size()); }
  void setBytes(std::string_view v) { kind = Kind::Bytes; s.assign(v.data(), v.size()); }

  static Value null() { return Value{}; }
  static Value integer(int64_t v) { Value x; x.setInt(v); return x; }
  static Value real(double v) { Value x; x.setFloat(v); return x; }
  static Value boolean(bool v) { Value x; x.setBool(v); return x; }
  static Value text(std::string_view v) { Value x; x.setText(v); return x; }
  static Value bytes(std::string_view v) { Value x; x.setBytes(v); return x; }

  bool operator==(const Value& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
      case Kind::Null: return true;
      case Kind::Int: return i == o.i;
      case Kind::Float: return f == o.f;
      case Kind::Bool: return b == o.b;
      default: return s == o.s;
    }
  }
};

// A value as the encoder reads it, without owning its bytes: a Text or Bytes
// view points into a Value or straight into the driver's row buffer, and then
// lives only until the stream moves to the next row. The scan reads millions
// of values once each, so not copying them into Values is worth the care.
struct ValueView {
  Value::Kind kind = Value::Kind::Null;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string_view s;

  ValueView() = default;
  // Implicit, so a row of Values reads as a row of views.
  ValueView(const Value& v) : kind(v.kind), b(v.b), i(v.i), f(v.f), s(v.s) {}
  // A view of a temporary would point into a string already gone.
  ValueView(Value&&) = delete;
};


// Copies a view into out, reusing out's buffer (a key kept past its row).
inline void copyInto(Value& out, const ValueView& v) {
  out.kind = v.kind;
  out.b = v.b;
  out.i = v.i;
  out.f = v.f;
  out.s.assign(v.s.data(), v.s.size());
}

// The same storage class and the same bits: two values that give one
// canonical text whatever the column. Floats compare bit for bit on
// purpose (-0 and 0 are different values, a NaN is itself).
inline bool sameAsRead(const ValueView& a, const ValueView& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::Null: return true;
    case Value::Kind::Int: return a.i == b.i;
    case Value::Kind::Bool: return a.b == b.b;
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
    case Value::Kind::Float: return std::memcmp(&a.f, &b.f, sizeof a.f) == 0;
    case Value::Kind::Text:
    case Value::Kind::Bytes: return a.s == b.s;
  }
  return false;
}

}  // namespace ferrowain::sql
