// SQLite's ORDER BY over stored values, which both snapshots' scans and the
// source scan follow: NULL, then numbers by value (an integer against a
// double exactly, even where the integer has no exact double), then texts,
// then blobs, texts and blobs byte by byte (SQLite's BINARY collation and
// PostgreSQL's "C"). A merge of two key-ordered streams pairs rows by it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "values/value.h"

namespace ferrowain::sql {

namespace stored_order_detail {

inline int classRank(const ValueView& v) {
  switch (v.kind) {
    case Value::Kind::Null: return 0;
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Bool: return 1;
    case Value::Kind::Text: return 2;
    case Value::Kind::Bytes: return 3;
  }
  return 0;
}

inline int64_t asInt(const ValueView& v) { return v.kind == Value::Kind::Bool ? int64_t{v.b} : v.i; }

inline int compareIntFloat(int64_t i, double d) {
  if (std::isnan(d)) return -1;  // SQLite stores NaN as NULL; PostgreSQL sorts it last
  if (d < -9223372036854775808.0) return 1;
  if (d >= 9223372036854775808.0) return -1;
  double id = static_cast<double>(i);
  if (id < d) return -1;
  if (id > d) return 1;
  // Equal as doubles; compare exactly in the integer domain.
  int64_t di = static_cast<int64_t>(d);
  return i < di ? -1 : (i > di ? 1 : 0);
}

inline int compareNumbers(const ValueView& a, const ValueView& b) {
  bool af = a.kind == Value::Kind::Float, bf = b.kind == Value::Kind::Float;
  if (!af && !bf) return asInt(a) < asInt(b) ? -1 : (asInt(a) > asInt(b) ? 1 : 0);
  if (af && bf) return a.f < b.f ? -1 : (a.f > b.f ? 1 : 0);
  return af ? -compareIntFloat(asInt(b), a.f) : compareIntFloat(asInt(a), b.f);
}

inline int compareBytes(std::string_view a, std::string_view b) {
  int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace stored_order_detail

// <0, 0 or >0 as a sorts before, with or after b.
inline int compareStored(const ValueView& a, const ValueView& b) {
  using namespace stored_order_detail;
  int ra = classRank(a), rb = classRank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 1: return compareNumbers(a, b);
    case 2:
    case 3: return compareBytes(a.s, b.s);
    default: return 0;
  }
}

}  // namespace ferrowain::sql
