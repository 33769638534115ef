// Fuzzes the canonical row text and the checksum chain with random column
// lists, boolean sets and values of every kind (texts and byte strings of any
// bytes, any float). The text must be deterministic, valid UTF-8 and exactly
// what the rules give for each value; values that stand for the same datum
// must give the same text, and values that do not must not.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/digest.h"
#include "checksum/canonical_row.h"
#include "checksum/chain.h"
#include "json_check.h"
#include "values/value.h"

using ferrowain::BoolSet;
using ferrowain::canonicalRow;
using ferrowain::sql::Value;
using fuzzcheck::fail;
using fuzzcheck::Node;

namespace {

Value anyValue(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return Value::null();
    case 1: {
      // Small integers often: 0 and 1 are what SQLite's boolean columns hold.
      if (in.ConsumeBool()) return Value::integer(in.ConsumeIntegralInRange<int64_t>(-2, 2));
      return Value::integer(in.ConsumeIntegral<int64_t>());
    }
    case 2: {
      if (in.ConsumeBool()) return Value::real(static_cast<double>(in.ConsumeIntegralInRange<int64_t>(-1000, 1000)));
      uint64_t bits = in.ConsumeIntegral<uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return Value::real(d);
    }
    case 3: return Value::text(in.ConsumeRandomLengthString(40));
    case 4: return Value::bytes(in.ConsumeRandomLengthString(40));
    default: return Value::boolean(in.ConsumeBool());
  }
}

// What a boolean column must show for v: true only for true or a non-zero integer.
bool expectedBool(const Value& v) {
  if (v.kind == Value::Kind::Bool) return v.b;
  if (v.kind == Value::Kind::Int) return v.i != 0;
  return false;
}

// Checks one canonical text against the rules for each (column, value).
void checkText(const std::string& text, const std::vector<std::string>& cols, const std::vector<Value>& vals,
               const BoolSet& bools) {
  if (!fuzzcheck::validUtf8(text)) fail("canonical text is not valid UTF-8", text);
  if (fuzzcheck::stripLayout(text) != text) fail("canonical text holds whitespace", text);
  Node row;
  std::string why;
  if (!fuzzcheck::parse(text, row, why)) fail("canonical text does not parse: " + why, text);
  if (cols.empty()) {
    if (text != "[]") fail("a row without columns is not []", text);
    return;
  }
  if (row.kind != Node::Kind::Array || row.items.size() != cols.size()) fail("not one pair per column", text);
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const Node& pair = row.items[i];
    if (pair.kind != Node::Kind::Object || pair.memberNames.size() != 2 || pair.memberRaw[0] != "\"K\"" ||
        pair.memberRaw[1] != "\"V\"")
      fail("pair " + std::to_string(i) + " is not {\"K\":..,\"V\":..}", text);
    const Node& k = pair.memberValues[0];
    const Node& v = pair.memberValues[1];
    if (k.kind != Node::Kind::String || k.raw != fuzzcheck::expectedStringToken(cols[i]))
      fail("column name token of pair " + std::to_string(i), k.raw);
    const Value& x = vals[i];
    std::string where = "value of pair " + std::to_string(i);
    if (bools.count(cols[i])) {
      if (v.kind != Node::Kind::Bool) fail(where + ": a boolean column yields something else than true/false", text);
      if (v.b != expectedBool(x)) fail(where + ": wrong boolean", text);
      continue;
    }
    switch (x.kind) {
      case Value::Kind::Null:
        if (v.kind != Node::Kind::Null) fail(where + ": null expected", text);
        break;
      case Value::Kind::Bool:
        if (v.kind != Node::Kind::Bool || v.b != x.b) fail(where + ": boolean expected", text);
        break;
      case Value::Kind::Int:
        if (v.kind != Node::Kind::Number || !fuzzcheck::checkIntToken(v.text, x.i, why)) fail(where + ": " + why, text);
        break;
      case Value::Kind::Float:
        if (v.kind != Node::Kind::Number || !fuzzcheck::checkFloatToken(v.text, x.f, why))
          fail(where + ": " + why, text);
        break;
      case Value::Kind::Text:
        if (v.kind != Node::Kind::String || v.raw != fuzzcheck::expectedStringToken(x.s)) fail(where + ": text", text);
        break;
      case Value::Kind::Bytes: {
        std::string decoded;
        if (v.kind != Node::Kind::String || !fuzzcheck::decodeBase64(v.text, decoded) || decoded != x.s)
          fail(where + ": byte string is not its Base64 text", text);
        if (v.raw != "\"" + v.text + "\"") fail(where + ": Base64 text was escaped", text);
        break;
      }
    }
  }
}

// A result stream like the database streams: next() writes into the
// caller's row, the same Value objects with their buffers reused, and
// nextView(), which the scans read, views the rows.
class RowsOf : public ferrowain::sql::RowStream {
 public:
  explicit RowsOf(const std::vector<std::vector<Value>>& rows) : rows_(rows) {}
  bool next(std::vector<Value>& row) override {
    if (at_ == rows_.size()) return false;
    const auto& src = rows_[at_++];
    row.resize(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) {
      const Value& v = src[i];
      switch (v.kind) {
        case Value::Kind::Null: row[i].setNull(); break;
        case Value::Kind::Int: row[i].setInt(v.i); break;
        case Value::Kind::Float: row[i].setFloat(v.f); break;
        case Value::Kind::Bool: row[i].setBool(v.b); break;
        case Value::Kind::Text: row[i].setText(v.s); break;
        case Value::Kind::Bytes: row[i].setBytes(v.s); break;
      }
    }
    return true;
  }
  bool nextView(std::vector<ferrowain::sql::ValueView>& row) override {
    if (at_ == rows_.size()) return false;
    const auto& src = rows_[at_++];
    row.assign(src.begin(), src.end());
    return true;
  }

 private:
  const std::vector<std::vector<Value>>& rows_;
  std::size_t at_ = 0;
};

// Variants of one value that stand for the same datum in that column, and
// variants that must not give its text.
void checkEquivalences(const std::vector<std::string>& cols, const std::vector<Value>& vals, const BoolSet& bools,
                       const std::string& text) {
  for (std::size_t i = 0; i < cols.size(); ++i) {
    bool isBool = bools.count(cols[i]) != 0;
    std::vector<Value> same = vals, differ = vals;
    auto expectSame = [&](Value v, const char* what) {
      same[i] = std::move(v);
      if (canonicalRow(cols, same, bools) != text) fail(std::string("equal datum, other text: ") + what, text);
      same[i] = vals[i];
    };
    auto expectDiffer = [&](Value v, const char* what) {
      differ[i] = std::move(v);
      if (canonicalRow(cols, differ, bools) == text) fail(std::string("other datum, same text: ") + what, text);
      differ[i] = vals[i];
    };
    const Value& x = vals[i];
    if (isBool) {
      bool b = expectedBool(x);
      expectSame(Value::boolean(b), "boolean column as a boolean");
      expectSame(Value::integer(b ? 7 : 0), "boolean column as an integer");
      if (!b) {
        for (Value v : {Value::null(), Value::real(1.0), Value::text("1"), Value::bytes("\x01")})
          expectSame(v, "a non-integer in a boolean column is false");
      }
      expectDiffer(Value::boolean(!b), "the other boolean");
      continue;
    }
    switch (x.kind) {
      case Value::Kind::Int: {
        // A whole-valued float gives the integer's text where the double holds it exactly.
        double d = static_cast<double>(x.i);
        if (d > -9007199254740992.0 && d < 9007199254740992.0) expectSame(Value::real(d), "whole float as integer");
        if (x.i != INT64_MAX) expectDiffer(Value::integer(x.i + 1), "next integer");
        expectDiffer(Value::text(std::to_string(x.i)), "integer as its decimal text");
        break;
      }
      case Value::Kind::Text:
        // A text and the same bytes as a byte string differ, unless both are empty.
        if (x.s.empty()) expectSame(Value::bytes(""), "empty text as empty byte string");
        else expectDiffer(Value::bytes(x.s), "text as a byte string of the same bytes");
        expectDiffer(Value::null(), "null instead of the text");
        break;
      case Value::Kind::Bytes:
        expectSame(Value::text(ferrowain::base64(x.s)), "byte string as its Base64 text");
        if (!x.s.empty()) expectDiffer(Value::text(x.s), "byte string as a text of the same bytes");
        expectDiffer(Value::null(), "null instead of the byte string");
        break;
      case Value::Kind::Null:
        expectDiffer(Value::text("null"), "the text null");
        expectDiffer(Value::bytes(""), "an empty byte string");
        break;
      default: break;
    }
    // normalize() leaves the text alone and always yields a boolean in a boolean column.
    Value n = ferrowain::normalize(x, false);
    if (x.kind == Value::Kind::Bytes && n.kind != Value::Kind::Text) fail("normalize keeps a byte string", text);
    expectSame(n, "normalized value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> cols;
  BoolSet bools;
  for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) {
    std::string name = in.ConsumeRandomLengthString(12);
    // Names stay unique within a row, as in a table; duplicates would tie
    // two positions to one boolean flag.
    bool taken = false;
    for (const auto& c : cols) taken = taken || c == name;
    if (taken) continue;
    cols.push_back(name);
    if (in.ConsumeBool()) bools.insert(name);
  }
  if (in.ConsumeBool()) bools.insert(in.ConsumeRandomLengthString(8));  // a name that may be no column at all

  std::vector<std::vector<Value>> rows;
  for (int r = in.ConsumeIntegralInRange<int>(1, 4); r > 0; --r) {
    std::vector<Value> vals;
    for (std::size_t i = 0; i < cols.size(); ++i) vals.push_back(anyValue(in));
    rows.push_back(std::move(vals));
  }

  std::string chain;
  for (const auto& vals : rows) {
    std::string text = canonicalRow(cols, vals, bools);
    if (canonicalRow(cols, vals, bools) != text) fail("canonical text differs between two calls", text);
    checkText(text, cols, vals, bools);
    for (std::size_t i = 0; i < cols.size(); ++i) {
      Value b = ferrowain::normalize(vals[i], true);
      if (b.kind != Value::Kind::Bool || b.b != expectedBool(vals[i])) fail("normalize in a boolean column", text);
    }
    checkEquivalences(cols, vals, bools, text);
    std::string next = ferrowain::hashChain(chain, text);
    if (next != ferrowain::sha256Hex(chain + "|" + text)) fail("hashChain is not SHA-256 of previous|row", next);
    chain = next;
  }

  // The streaming scan, reusing one row's buffers, gives the same count and chain.
  RowsOf stream(rows);
  ferrowain::TableSum sum = ferrowain::scanChecksum(stream, cols, bools);
  if (sum.count != static_cast<int64_t>(rows.size()) || sum.checksum != chain)
    fail("scanChecksum differs from the chain of canonical texts", sum.checksum);
  return 0;
}
