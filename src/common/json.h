// A small JSON document model and its one writer, used for reports (indented),
// the stored report (compact) and the canonical row text.
//
// Rules: map keys in ascending byte order at every depth; records keep their
// fixed member order; integers in decimal; floats in the shortest text that
// reads back exactly, positional for 1e-6 <= |x| < 1e21 and exponent form
// otherwise; "<", ">", "&", U+2028 and U+2029 escaped; invalid UTF-8 replaced
// by U+FFFD; a list never given an element is written as null.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrowain {

class Json {
 public:
  enum class Kind { Null, Bool, Int, Float, String, List, Map, Record };

  Json() = default;  // null
  Json(std::nullptr_t) {}
  Json(bool b) : kind_(Kind::Bool), b_(b) {}
  Json(int v) : kind_(Kind::Int), i_(v) {}
  Json(long v) : kind_(Kind::Int), i_(v) {}
  Json(long long v) : kind_(Kind::Int), i_(v) {}
  Json(double v) : kind_(Kind::Float), f_(v) {}
  Json(std::string s) : kind_(Kind::String), s_(std::move(s)) {}
  Json(std::string_view s) : kind_(Kind::String), s_(s) {}
  Json(const char* s) : kind_(Kind::String), s_(s) {}

  static Json list() { Json j; j.kind_ = Kind::List; return j; }
  static Json map() { Json j; j.kind_ = Kind::Map; return j; }
  static Json record() { Json j; j.kind_ = Kind::Record; return j; }

  Kind kind() const { return kind_; }
  bool boolean() const { return b_; }
  int64_t integer() const { return i_; }
  double number() const { return f_; }
  const std::string& text() const { return s_; }

  // List.
  Json& push(Json v) { items_.push_back(std::move(v)); return *this; }
  const std::vector<Json>& items() const { return items_; }

  // Map: set replaces an existing key. Record: add appends in order.
  Json& set(const std::string& key, Json v) { members_[key] = std::move(v); return *this; }
  Json& add(std::string key, Json v) { fields_.emplace_back(std::move(key), std::move(v)); return *this; }
  const std::map<std::string, Json>& members() const { return members_; }
  const std::vector<std::pair<std::string, Json>>& fields() const { return fields_; }
  bool has(const std::string& key) const { return members_.count(key) != 0; }
  const Json& at(const std::string& key) const { return members_.at(key); }

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  int64_t i_ = 0;
  double f_ = 0;
  std::string s_;
  std::vector<Json> items_;
  std::map<std::string, Json> members_;
  std::vector<std::pair<std::string, Json>> fields_;
};

// Indented: two spaces per level, ": " after keys, "{}"/"[]" when empty. No trailing newline.
std::string toIndentedJson(const Json& v);
// No whitespace at all.
std::string toCompactJson(const Json& v);

// Appends the JSON string form of s (with the quotes) to out.
void appendJsonString(std::string& out, std::string_view s);
// The same without the quotes. Pieces of a text split at jsonStringSplit
// give, one after another, exactly the bytes of the whole text.
void appendJsonStringBody(std::string& out, std::string_view s);
// A split point at or at most 3 bytes before at where no UTF-8 sequence is
// cut, so both sides are decoded as they are within the whole text.
std::size_t jsonStringSplit(std::string_view s, std::size_t at);
// Appends the JSON number form of an integer or a float to out. Infinite
// values become the bare tokens Infinity and -Infinity, NaN becomes NaN.
void appendJsonInt(std::string& out, int64_t v);
void appendJsonFloat(std::string& out, double v);

}  // namespace ferrowain
