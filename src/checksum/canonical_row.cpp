#include "checksum/canonical_row.h"

#include "common/digest.h"
#include "common/error.h"
#include "common/json.h"

namespace ferrowain {

using sql::Value;

RowEncoder::RowEncoder(const std::vector<std::string>& columns, const BoolSet& bools) {
  heads_.reserve(columns.size());
  isBool_.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::string h = i == 0 ? "[" : "},";
    h += "{\"K\":";
    appendJsonString(h, columns[i]);
    h += ",\"V\":";
    heads_.push_back(std::move(h));
    isBool_.push_back(bools.count(columns[i]) != 0);
  }
}

namespace {

void appendValue(const sql::ValueView& v, std::string& out) {
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.b ? "true" : "false"; break;
    case Value::Kind::Int: appendJsonInt(out, v.i); break;
    case Value::Kind::Float: appendJsonFloat(out, v.f); break;
    case Value::Kind::Text: appendJsonString(out, v.s); break;
    case Value::Kind::Bytes:
      // The Base64 alphabet needs no escaping.
      out.push_back('"');
      appendBase64(out, v.s);
      out.push_back('"');
      break;
  }
}

}  // namespace

void RowEncoder::encode(const sql::ValueView* values, std::size_t n, std::string& out) const {
  if (n != heads_.size()) throw Error(cat("row has ", n, " values for ", heads_.size(), " columns"));
  if (n == 0) {
    out += "[]";
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    out += heads_[i];
    if (isBool_[i]) {
      out += sqliteBool(values[i]) ? "true" : "false";
    } else {
      appendValue(values[i], out);
    }
  }
  out += "}]";
}

std::string canonicalRow(const std::vector<std::string>& columns, const std::vector<Value>& values,
                         const BoolSet& bools) {
  std::vector<sql::ValueView> views(values.begin(), values.end());
  std::string out;
  RowEncoder(columns, bools).encode(views.data(), views.size(), out);
  return out;
}

}  // namespace ferrowain
