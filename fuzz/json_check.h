// An independent reader for the JSON the program writes, used by the fuzz
// targets to check the writer from the outside. It shares no code with the
// writer: its own UTF-8 rules, its own string decoding, its own Base64.
//
// Strict JSON, plus the three bare number tokens NaN, Infinity and -Infinity
// that the writer uses for non-finite floats.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzzcheck {

struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  std::string text;  // Number: the token as written; String: the decoded UTF-8
  std::string raw;   // String: the token as written, quotes included
  std::vector<Node> items;
  // Object members in written order, duplicates kept: decoded names, the
  // names' tokens as written, and the values.
  std::vector<std::string> memberNames;
  std::vector<std::string> memberRaw;
  std::vector<Node> memberValues;
};

// Parses exactly one value filling the whole text (surrounding whitespace
// allowed). On failure returns false and says where in why.
bool parse(std::string_view text, Node& out, std::string& why);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s);

// s with every byte that does not begin a valid sequence replaced by U+FFFD,
// decoding going on at the next byte.
std::string replaceInvalidUtf8(std::string_view s);

// Standard padded Base64 (RFC 4648 section 4). False for anything else.
bool decodeBase64(std::string_view text, std::string& out);

// The string token the writer must produce for s, built from the escaping
// rules alone: \" and \\; \b \t \n \f \r; \u00xx (lower-case hex) for the
// other bytes below 0x20 and for < > &; \u2028 and \u2029; U+FFFD (as
// UTF-8) for a byte that does not begin a valid sequence; everything else,
// the slash and DEL included, as it is.
std::string expectedStringToken(std::string_view s);

// text with the whitespace outside strings removed.
std::string stripLayout(std::string_view text);

// Checks the indented layout: after every newline exactly two spaces per
// open bracket (one level less before a closing bracket), ": " after every
// member name, a newline after every ",", and no newline at the end.
bool checkIndentation(std::string_view text, std::string& why);

// Checks a number token written for the integer want: plain decimal, "-"
// only when negative, no leading zeros, and the same value.
bool checkIntToken(std::string_view token, long long want, std::string& why);

// Checks a number token written for the float want: NaN, Infinity and
// -Infinity for the non-finite values; "0" and "-0" for the zeros; otherwise
// at most 17 significant digits with no trailing zero after a point, reading
// back as exactly want, positional for 1e-6 <= |want| < 1e21 and
// d[.ddd]e+N / d[.ddd]e-N (no leading exponent zeros) otherwise.
bool checkFloatToken(std::string_view token, double want, std::string& why);

// Aborts with the message: a failed property is a finding.
[[noreturn]] void fail(const std::string& what, std::string_view detail = {});

}  // namespace fuzzcheck
