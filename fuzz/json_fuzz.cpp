// Fuzzes the JSON writer with random documents: any bytes in texts and keys,
// any 64-bit float, nested lists, maps and records. Both layouts must be
// valid UTF-8, read back (with an independent reader) as the document that
// was written, and be the same document; the writer must be deterministic.
#include <fuzzer/FuzzedDataProvider.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "common/json.h"
#include "json_check.h"

using ferrowain::Json;
using fuzzcheck::fail;
using fuzzcheck::Node;

namespace {

// Draws from three sources: the edge table, a converted 64-bit integer, or raw bits. The range is
// 0 to 3 and default takes both 2 and 3, so raw bits get half of the choices.
double anyFloat(FuzzedDataProvider& in) {
  // Values at the edges of the layout rules are picked often; raw bits cover the rest.
  static const double edges[] = {
      0.0, 1.0, 3.0, 0.5, 0.1, 1e21, 1e-6, 1e20, 1e-7, 1.5e-7, 123456789012345678.0, 9007199254740993.0,
      DBL_MAX, DBL_MIN, 5e-324, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
  };
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
      double d = edges[in.ConsumeIntegralInRange<std::size_t>(0, sizeof edges / sizeof edges[0] - 1)];
      // Steps to the neighbouring double, so 1e21 also yields the values just below and just above
      // it, where a layout rule may switch. Infinity stepped toward 0.0 gives DBL_MAX, and a NaN
      // stays a NaN.
      if (in.ConsumeBool()) d = std::nextafter(d, in.ConsumeBool() ? 0.0 : DBL_MAX);
      return in.ConsumeBool() ? -d : d;
    }
    // Gives whole numbers of either sign; beyond 2^53 the conversion rounds to a nearby double.
    case 1: return static_cast<double>(in.ConsumeIntegral<int64_t>());
    default: {
      uint64_t bits = in.ConsumeIntegral<uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
  }
}

// The budget is shared by reference through the whole recursion, so it limits the document's total
// size and not one branch. Once it or the input runs out, each further call returns null, and the
// loops still running end after at most five elements.
Json anyDocument(FuzzedDataProvider& in, int depth, int& budget) {
  if (--budget <= 0 || in.remaining_bytes() == 0) return Json();
  // From depth 6 on only the scalar cases 0 to 4 can be drawn, so lists, maps and records nest at
  // most six deep.
  int top = depth >= 6 ? 4 : 7;
  switch (in.ConsumeIntegralInRange<int>(0, top)) {
    case 0: return Json();
    case 1: return Json(in.ConsumeBool());
    case 2: return Json(static_cast<long long>(in.ConsumeIntegral<int64_t>()));
    case 3: return Json(anyFloat(in));
    case 4: return Json(in.ConsumeRandomLengthString(48));
    case 5: {
      Json list = Json::list();
      for (int n = in.ConsumeIntegralInRange<int>(0, 5); n > 0; --n) list.push(anyDocument(in, depth + 1, budget));
      return list;
    }
    case 6: {
      Json map = Json::map();
      for (int n = in.ConsumeIntegralInRange<int>(0, 5); n > 0; --n) {
        // The key is read in its own statement because the evaluation order of call arguments is
        // unspecified; reading it inside the set call could make one input give different
        // documents.
        std::string key = in.ConsumeRandomLengthString(12);
        map.set(key, anyDocument(in, depth + 1, budget));
      }
      return map;
    }
    default: {
      Json rec = Json::record();
      for (int n = in.ConsumeIntegralInRange<int>(0, 5); n > 0; --n) {
        std::string key = in.ConsumeRandomLengthString(12);
        rec.add(key, anyDocument(in, depth + 1, budget));
      }
      return rec;
    }
  }
}

// Compares bytes as unsigned, as memcmp does, and lets the shorter string win when one is a
// prefix: "a" sorts before "ab". Equal strings give false, so a repeated key fails the order check
// too.
bool lessBytes(const std::string& a, const std::string& b) {
  int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

// Whether got is what the writer must produce for want.
void expectSame(const Node& got, const Json& want, const std::string& where) {
  std::string why;
  auto kindIs = [&](Node::Kind k, const char* name) {
    if (got.kind != k) fail(where + ": " + name + " expected");
  };
  switch (want.kind()) {
    case Json::Kind::Null: kindIs(Node::Kind::Null, "null"); return;
    case Json::Kind::Bool:
      kindIs(Node::Kind::Bool, "boolean");
      if (got.b != want.boolean()) fail(where + ": wrong boolean");
      return;
    case Json::Kind::Int:
      kindIs(Node::Kind::Number, "integer");
      // Works on the token's text, since a 64-bit integer read through a double could lose digits
      // above 2^53.
      if (!fuzzcheck::checkIntToken(got.text, want.integer(), why)) fail(where + ": " + why);
      return;
    case Json::Kind::Float:
      kindIs(Node::Kind::Number, "float");
      if (!fuzzcheck::checkFloatToken(got.text, want.number(), why)) fail(where + ": " + why);
      return;
    case Json::Kind::String:
      kindIs(Node::Kind::String, "string");
      // The raw token pins the exact escaping, while the decoded text below pins what a reader
      // gets, with invalid UTF-8 replaced.
      if (got.raw != fuzzcheck::expectedStringToken(want.text())) fail(where + ": string token", got.raw);
      if (got.text != fuzzcheck::replaceInvalidUtf8(want.text())) fail(where + ": string content", got.text);
      return;
    case Json::Kind::List: {
      // A list that was never given an element is written as null.
      if (want.items().empty()) return kindIs(Node::Kind::Null, "null for an empty list");
      kindIs(Node::Kind::Array, "array");
      // The sizes must agree before the loop, which indexes both sides with one i and relies on
      // fail not returning.
      if (got.items.size() != want.items().size()) fail(where + ": element count");
      for (std::size_t i = 0; i < got.items.size(); ++i)
        expectSame(got.items[i], want.items()[i], where + "[" + std::to_string(i) + "]");
      return;
    }
    case Json::Kind::Map:
    case Json::Kind::Record: {
      kindIs(Node::Kind::Object, "object");
      // Holds pointers into want, which outlives this call, so maps and records share the checks
      // below without copying values.
      std::vector<std::pair<std::string, const Json*>> members;
      if (want.kind() == Json::Kind::Map) {
        for (const auto& [k, v] : want.members()) members.emplace_back(k, &v);
        // Keys in ascending byte order, each once, checked without trusting std::map.
        bool allValid = true;
        // Order is checked only if each source key is valid UTF-8. Names read back have invalid
        // bytes replaced, so they may sort differently from the keys they came from, or even
        // coincide.
        for (const auto& m : members) allValid = allValid && fuzzcheck::validUtf8(m.first);
        for (std::size_t i = 1; allValid && i < got.memberNames.size(); ++i)
          if (!lessBytes(got.memberNames[i - 1], got.memberNames[i])) fail(where + ": map keys out of order");
      } else {
        for (const auto& [k, v] : want.fields()) members.emplace_back(k, &v);
      }
      if (got.memberNames.size() != members.size()) fail(where + ": member count");
      for (std::size_t i = 0; i < members.size(); ++i) {
        // Members are matched by position and not looked up by name, so a record's field order is
        // checked as well.
        if (got.memberRaw[i] != fuzzcheck::expectedStringToken(members[i].first))
          fail(where + ": member name token", got.memberRaw[i]);
        expectSame(got.memberValues[i], *members[i].second, where + "." + got.memberNames[i]);
      }
      return;
    }
  }
}

// The layout name starts the path that expectSame extends, so a mismatch in the second element of
// member a is reported at "compact.a[1]".
void checkLayout(const std::string& text, const Json& doc, const char* layout) {
  if (!fuzzcheck::validUtf8(text)) fail(std::string(layout) + " output is not valid UTF-8", text);
  Node parsed;
  std::string why;
  if (!fuzzcheck::parse(text, parsed, why)) fail(std::string(layout) + " output does not parse: " + why, text);
  expectSame(parsed, doc, layout);
}

}  // namespace

// Builds one document from the input, writes it in both layouts, and checks each against the
// document before comparing the two with each other.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  int budget = 200;
  Json doc = anyDocument(in, 0, budget);

  std::string compact = ferrowain::toCompactJson(doc);
  std::string indented = ferrowain::toIndentedJson(doc);
  if (ferrowain::toCompactJson(doc) != compact) fail("compact output differs between two calls", compact);
  Json copy = doc;
  if (ferrowain::toIndentedJson(copy) != indented) fail("indented output of a copy differs", indented);

  checkLayout(compact, doc, "compact");
  checkLayout(indented, doc, "indented");
  if (fuzzcheck::stripLayout(compact) != compact) fail("compact output holds whitespace", compact);
  // Ties the layouts together byte for byte: with its layout stripped, the indented text must
  // equal the compact one, including number spelling and escapes.
  if (fuzzcheck::stripLayout(indented) != compact) fail("indented and compact are not the same document", indented);
  std::string why;
  // Needed as a separate check because stripping hides wrong indentation from the comparison
  // above.
  if (!fuzzcheck::checkIndentation(indented, why)) fail("indented layout: " + why, indented);

  // The append helpers keep what the buffer held.
  if (doc.kind() == Json::Kind::String) {
    // The one-byte prefix shows whether the helper appends or overwrites: for the text a, the
    // buffer must end up as x"a".
    std::string out = "x";
    ferrowain::appendJsonString(out, doc.text());
    if (out != "x" + fuzzcheck::expectedStringToken(doc.text())) fail("appendJsonString", out);
  }
  return 0;
}
