#include "checksum/value_form.h"

#include <cmath>

#include "common/digest.h"
#include "common/error.h"
#include "common/json.h"
#include "common/messages.h"
#include "common/utf8.h"

namespace ferrowain {

using sql::Value;

ColumnClass columnClassOf(std::string_view t) {
  if (t == "boolean") return ColumnClass::Bool;
  if (t == "text" || t == "character varying" || t == "character") return ColumnClass::Text;
  if (t == "smallint" || t == "integer" || t == "bigint") return ColumnClass::Integer;
  if (t == "double precision" || t == "real") return ColumnClass::Float;
  if (t == "bytea") return ColumnClass::Bytes;
  return ColumnClass::Other;
}

RowForm::RowForm(const std::vector<std::string>& columns, const std::vector<std::string>& dataTypes,
                 const std::vector<std::string>& keys)
    : columns_(columns), types_(dataTypes) {
  if (types_.size() != columns_.size()) throw Error(msg::fill(msg::kRowFormWidth, types_.size(), columns_.size()));
  for (const std::string& t : types_) {
    classes_.push_back(columnClassOf(t));
    active_ = active_ || classes_.back() != ColumnClass::Other;
  }
  isKey_.assign(columns_.size(), false);
  for (const std::string& k : keys)
    for (std::size_t i = 0; i < columns_.size(); ++i)
      if (columns_[i] == k) {
        keys_.push_back(i);
        isKey_[i] = true;
      }
}

namespace {

// SQLite's names of the storage classes, which is what the operator sees in
// the source.
}  // namespace

const char* storageClass(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Int: return "INTEGER";
    case Value::Kind::Float: return "REAL";
    case Value::Kind::Text: return "TEXT";
    case Value::Kind::Bytes: return "BLOB";
    case Value::Kind::Bool: return "BOOLEAN";
  }
  return "?";
}

namespace {

// A valid UTF-8 text without NUL: what a PostgreSQL text can hold.
bool holdableText(std::string_view s) {
  // find rather than memchr: an empty view may carry no data pointer at all.
  if (s.find('\0') != std::string_view::npos) return false;
  for (std::size_t at = 0; at < s.size();) {
    std::size_t n = utf8SequenceLength(s.substr(at));
    if (n == 0) return false;
    at += n;
  }
  return true;
}

// A double that is a whole number within the 64-bit integers.
bool wholeInt64(double f) { return std::isfinite(f) && std::trunc(f) == f && f >= -0x1p63 && f < 0x1p63; }

// An integer that a double holds exactly (and that reads back the same).
bool exactInDouble(int64_t i) {
  double d = static_cast<double>(i);
  return d >= -0x1p63 && d < 0x1p63 && static_cast<int64_t>(d) == i;
}

template <class V>
void appendKeyValue(std::string& out, const V& v) {
  switch (v.kind) {
    case Value::Kind::Null: out += "NULL"; break;
    case Value::Kind::Int: appendJsonInt(out, v.i); break;
    case Value::Kind::Float: appendJsonFloat(out, v.f); break;
    case Value::Kind::Bool: out += v.b ? "true" : "false"; break;
    case Value::Kind::Text: appendJsonString(out, v.s); break;
    case Value::Kind::Bytes:
      out += "x'";
      out += toHex(reinterpret_cast<const unsigned char*>(v.s.data()), v.s.size());
      out += "'";
      break;
  }
}

}  // namespace

std::string_view formRefusal(ColumnClass column, bool isKey, const sql::ValueView& v) {
  switch (column) {
    case ColumnClass::Other:
      // No PostgreSQL type but bytea takes a NUL byte, and COPY's text
      // form could not carry one.
      if ((v.kind == Value::Kind::Text || v.kind == Value::Kind::Bytes) && v.s.find('\0') != std::string_view::npos)
        return msg::kWhyHasNul.text;
      return {};
    case ColumnClass::Bool:
      // 0 false, any other integer true, NULL false: the rule the checksum
      // applies to booleans.
      if (v.kind == Value::Kind::Int || v.kind == Value::Kind::Null || v.kind == Value::Kind::Bool) return {};
      return msg::kWhyNotInteger.text;
    case ColumnClass::Text:
      if (v.kind == Value::Kind::Bytes) {
        // SQLite orders a blob after every text, the target orders the same
        // bytes among them: as a key it would move in the chain.
        if (isKey) return msg::kWhyNotText.text;
        if (!holdableText(v.s)) return msg::kWhyNotUtf8.text;
      } else if (v.kind == Value::Kind::Int || v.kind == Value::Kind::Float || v.kind == Value::Kind::Bool) {
        return msg::kWhyNotText.text;
      } else if (v.kind == Value::Kind::Text && v.s.find('\0') != std::string_view::npos) {
        return msg::kWhyHasNul.text;
      }
      return {};
    case ColumnClass::Integer:
      if (v.kind == Value::Kind::Float && !wholeInt64(v.f)) return msg::kWhyNotInteger.text;
      if (v.kind == Value::Kind::Text || v.kind == Value::Kind::Bytes || v.kind == Value::Kind::Bool)
        return msg::kWhyNotInteger.text;
      return {};
    case ColumnClass::Float:
      if (v.kind == Value::Kind::Int && !exactInDouble(v.i)) return msg::kWhyNotExactDouble.text;
      if (v.kind == Value::Kind::Text || v.kind == Value::Kind::Bytes || v.kind == Value::Kind::Bool)
        return msg::kWhyNotNumber.text;
      return {};
    case ColumnClass::Bytes:
      if (v.kind == Value::Kind::Int || v.kind == Value::Kind::Float || v.kind == Value::Kind::Bool)
        return msg::kWhyNotBytes.text;
      return {};
  }
  return {};
}

template <class V>
std::string RowForm::keyText(const std::vector<V>& row) const {
  std::string key;
  for (std::size_t n = 0; n < keys_.size(); ++n) {
    if (n) key += ", ";
    key += columns_[keys_[n]] + "=";
    appendKeyValue(key, row[keys_[n]]);
  }
  return key;
}

std::string RowForm::describeKey(const std::vector<sql::ValueView>& row) const { return keyText(row); }

template <class V>
void RowForm::refuse(const std::vector<V>& row, std::size_t column, std::string_view why) const {
  throw Error(msg::fill(msg::kValueRefused, columns_[column], types_[column], storageClass(row[column].kind), why, keyText(row)));
}

template <class V>
void RowForm::applyTo(std::vector<V>& row) const {
  if (!active_) return;
  if (row.size() != classes_.size()) throw Error(msg::fill(msg::kRowWidth, row.size(), classes_.size()));
  for (std::size_t c = 0; c < row.size(); ++c) {
    V& v = row[c];
    std::string_view why = formRefusal(classes_[c], isKey_[c], v);
    if (!why.empty()) refuse(row, c, why);
    // What is left is taken as the target column holds it.
    switch (classes_[c]) {
      case ColumnClass::Bool:
        v.b = v.kind == Value::Kind::Int ? v.i != 0 : v.kind == Value::Kind::Bool && v.b;
        v.kind = Value::Kind::Bool;
        break;
      case ColumnClass::Text:
        if (v.kind == Value::Kind::Bytes) v.kind = Value::Kind::Text;
        break;
      case ColumnClass::Integer:
        if (v.kind == Value::Kind::Float) {
          v.i = static_cast<int64_t>(v.f);
          v.kind = Value::Kind::Int;
        }
        break;
      case ColumnClass::Float:
        if (v.kind == Value::Kind::Int) {
          // As the double the target gives back: its text is not the
          // integer's once the digits pass what a double keeps (2^62 reads
          // back as 4.611686018427388e+18).
          v.f = static_cast<double>(v.i);
          v.kind = Value::Kind::Float;
        }
        break;
      case ColumnClass::Bytes:
        if (v.kind == Value::Kind::Text) v.kind = Value::Kind::Bytes;
        break;
      case ColumnClass::Other:
        break;
    }
  }
}

void RowForm::apply(std::vector<Value>& row) const { applyTo(row); }
void RowForm::apply(std::vector<sql::ValueView>& row) const { applyTo(row); }

}  // namespace ferrowain
