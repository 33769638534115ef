/*
 * Pins the exact bytes the JSON writer emits for numbers, strings and whole documents.
 * Hand-written tables fix the rules first. Then referenceJsonString restates the string rules one
 * byte at a time, and appendJsonString is compared with it on random texts and on every byte value
 * at every position of short ones. A change to the string rules therefore has to be made in the
 * writer, the table and the reference together.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "common/utf8.h"

namespace ferrowain {
namespace {

// Digits are the fewest that read back as the same double. Plain notation runs from 1e-6 up to but
// not including 1e21: 0.000001 stays as it is, 0.0000001 becomes "1e-7". Negative zero keeps its
// sign, and the infinities come out as bare words.
TEST(JsonFloat, ShortestRoundTripLayout) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {0.5, "0.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.00000015, "1.5e-7"},
      {1e-10, "1e-10"},
      {0.0000001, "1e-7"},
      {0.000001, "0.000001"},
      {-123.456, "-123.456"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789012345680000.0, "123456789012345680000"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonFloat(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
}

TEST(JsonString, EscapingRules) {
  struct Case {
    // Inputs holding a NUL are built with an explicit length, as the literal alone would end
    // there. "a\xFF" and "b" are separate literals because the hex escape would otherwise take in
    // the b.
    std::string in;
    std::string want;
  } cases[] = {
      {"a<b & c>", "\"a\\u003cb \\u0026 c\\u003e\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {std::string("\b\t\n\f\r\x01\x1f\x7f", 8), "\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"中文 é", "\"中文 é\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},          // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xE4\xB8", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},          // cut sequence
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, IndentedAndCompactLayouts) {
  Json doc = Json::map();
  // Keys are added out of order to show that a map sorts them: zeta goes in first and comes out
  // last. An empty list is written as null, an empty map as {}.
  doc.set("zeta", 1).set("alpha", "x&y").set("list", Json::list()).set("empty", Json::map());
  Json rec = Json::record();
  rec.add("Name", "b").add("SHA", "00").add("Size", 3);
  Json files = Json::list();
  files.push(rec);
  doc.set("files", files);
  EXPECT_EQ(toCompactJson(doc),
            "{\"alpha\":\"x\\u0026y\",\"empty\":{},\"files\":[{\"Name\":\"b\",\"SHA\":\"00\",\"Size\":3}],"
            "\"list\":null,\"zeta\":1}");
  EXPECT_EQ(toIndentedJson(doc),
            "{\n  \"alpha\": \"x\\u0026y\",\n  \"empty\": {},\n  \"files\": [\n    {\n      \"Name\": \"b\",\n"
            "      \"SHA\": \"00\",\n      \"Size\": 3\n    }\n  ],\n  \"list\": null,\n  \"zeta\": 1\n}");
}

TEST(JsonWriter, MapKeysInByteOrder) {
  Json doc = Json::map();
  // Order follows raw bytes, not any alphabet: "B" (0x42) precedes "a_b", the underscore (0x5F)
  // sorts before "b" (0x62), and the two-byte é starts with 0xC3 and comes last.
  doc.set("b", 1).set("B", 2).set("\xC3\xA9", 3).set("a_b", 4).set("ab", 5);
  EXPECT_EQ(toCompactJson(doc), "{\"B\":2,\"a_b\":4,\"ab\":5,\"b\":1,\"\xC3\xA9\":3}");
}

// The string rules applied one byte at a time, as plainly as they read: the
// yardstick for the writer, which skips over long runs at once.
std::string referenceJsonString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = utf8SequenceLength(s.substr(i));
      // Length 0 marks an invalid sequence. Only one byte is skipped, so the next is judged
      // afresh: the cut sequence E4 B8 gives two replacement characters, not one.
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        i += 1;
      } else if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") {
        // Both separators share their first two bytes, so the third one decides which escape is
        // written.
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      // This branch has already moved i past the whole sequence; falling through would run the
      // single-byte rules too and skip a byte.
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    i += 1;
  }
  return out + "\"";
}

TEST(JsonString, MatchesBytewiseRulesOnAwkwardTexts) {
  // Pieces that need care, glued at random into texts whose lengths cross
  // the 16-byte blocks the writer tests at once, so every piece also lands
  // on and across block edges and at the very end (cut sequences).
  const std::vector<std::string> pieces = {
      "a", "plain text ", "/", "\x7f", "\"", "\\", "<", ">", "&", std::string(1, '\0'), "\x01", "\x1f", "\b",
      "\t", "\n", "\f", "\r", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xA7", "\xE2\x82\xAC", "中文",
      "é", "\xF0\x9F\x98\x80", "\xFF", "\x80", "\xBF", "\xC0\xAF", "\xC2", "\xE0\x80\x80",
      "\xE0\xA0\x80", "\xED\xA0\x80", "\xED\x9F\xBF", "\xEF\xBF\xBF", "\xE4\xB8", "\xE4",
      "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF0\x9F\x98", "\xF5\x80\x80\x80",
  };
  // The fixed seed makes every run build the same texts, so a failure can be repeated.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 4000; ++round) {
    std::string in;
    // A target of 0 to 47 bytes spans up to three 16-byte blocks. The last piece may overshoot it,
    // and a target of 0 tests the empty text.
    std::size_t want = rng() % 48;
    while (in.size() < want) in += pieces[rng() % pieces.size()];
    // Text already in the buffer shows that the writer appends and leaves what was there alone.
    std::string out = "prefix";
    appendJsonString(out, in);
    ASSERT_EQ(out, "prefix" + referenceJsonString(in)) << testing::PrintToString(in);
  }
  // Every byte value at every position of texts up to two blocks long: the
  // writer tests short texts and tails with loads that overlap.
  for (int b = 0; b < 256; ++b) {
    // Length 33 is one byte past two full blocks. Lengths 1 to 33 have 561 positions together, so
    // the 256 byte values make 143616 texts.
    for (std::size_t len = 1; len <= 33; ++len) {
      for (std::size_t at = 0; at < len; ++at) {
        // The filler needs no escaping, so any difference comes from the one byte placed among it.
        std::string in(len, 'x');
        in[at] = static_cast<char>(b);
        std::string out;
        appendJsonString(out, in);
        ASSERT_EQ(out, referenceJsonString(in)) << b << " at " << at << " of " << len;
      }
    }
  }
}

}  // namespace
}  // namespace ferrowain
