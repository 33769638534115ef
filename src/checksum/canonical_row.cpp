/*
 * Writes a row as canonical JSON text by alternating column heads, prepared once by the
 * constructor, with values formatted on each call. The encoder appends to the caller's buffer and,
 * when given a drain, hands text over between the pieces of a large value and whenever the buffer
 * reaches its limit. canonicalRow runs the same encoder without a drain.
 */
#include "checksum/canonical_row.h"

#include "common/digest.h"
#include "common/error.h"
#include "common/json.h"
#include "common/messages.h"

namespace ferrowain {

using sql::Value;

RowEncoder::RowEncoder(const std::vector<std::string>& columns, const BoolSet& bools) {
  heads_.reserve(columns.size());
  isBool_.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Each later head also closes the object before it: columns a and b give [{"K":"a","V": and
    // },{"K":"b","V": and encode adds the final }].
    std::string h = i == 0 ? "[" : "},";
    h += "{\"K\":";
    appendJsonString(h, columns[i]);
    h += ",\"V\":";
    heads_.push_back(std::move(h));
    isBool_.push_back(bools.count(columns[i]) != 0);
  }
}

namespace {

// Input bytes per piece of a large value (a multiple of 3, so Base64 pieces
// join without padding), and the text held before a drain.
constexpr std::size_t kPiece = std::size_t{3} * 21845;
constexpr std::size_t kDrainAt = 1 << 20;

void appendValue(const sql::ValueView& v, std::string& out, TextDrain* drain) {
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.b ? "true" : "false"; break;
    case Value::Kind::Int: appendJsonInt(out, v.i); break;
    case Value::Kind::Float: appendJsonFloat(out, v.f); break;
    case Value::Kind::Text:
      if (v.s.size() <= kPiece) {
        appendJsonString(out, v.s);
        break;
      }
      out.push_back('"');
      for (std::size_t at = 0; at < v.s.size();) {
        // A cut at a fixed byte count could fall inside a UTF-8 sequence, so the end of each piece
        // is chosen from the text itself.
        std::size_t end = jsonStringSplit(v.s, at + kPiece);
        appendJsonStringBody(out, v.s.substr(at, end - at));
        if (drain) drain->drain(out);
        at = end;
      }
      out.push_back('"');
      break;
    case Value::Kind::Bytes:
      // The Base64 alphabet needs no escaping.
      out.push_back('"');
      for (std::size_t at = 0; at < v.s.size(); at += kPiece) {
        appendBase64(out, v.s.substr(at, kPiece));
        if (drain && v.s.size() > kPiece) drain->drain(out);
      }
      out.push_back('"');
      break;
  }
}

}  // namespace

void RowEncoder::encode(const sql::ValueView* values, std::size_t n, std::string& out, TextDrain* drain) const {
  // Checked before anything is appended, so a refused row leaves out untouched.
  if (n != heads_.size()) throw Error(msg::fill(msg::kRowWidth, n, heads_.size()));
  if (n == 0) {
    out += "[]";
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    out += heads_[i];
    // Boolean columns bypass appendValue, so NULL is written there as false and not as null.
    if (isBool_[i]) {
      out += sqliteBool(values[i]) ? "true" : "false";
    } else {
      appendValue(values[i], out, drain);
    }
    if (drain && out.size() >= kDrainAt) drain->drain(out);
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
