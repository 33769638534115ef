/*
 * Reads JSON text into a tree and checks written JSON at byte level: UTF-8, Base64, escaped
 * strings, layout and number tokens. The recursive-descent parser keeps one cursor and one error
 * text; the first step that fails returns false, and that result travels unchanged up to the entry
 * point, which adds the byte position. One UTF-8 decoder serves the parser, the validator, the
 * replacer and the string-token builder, so they agree on what a valid sequence is. The two layout
 * functions do not parse: they share a byte walker that only knows whether it is inside a string.
 * Checks with a why parameter return false and describe the mismatch, while fail ends the process.
 */
#include "json_check.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzzcheck {

namespace {

// Decodes one strict UTF-8 sequence at s[i]; returns its length, 0 if invalid.
std::size_t sequenceAt(std::string_view s, std::size_t i, uint32_t* cp = nullptr) {
  auto at = [&](std::size_t k) -> uint32_t { return static_cast<unsigned char>(s[k]); };
  uint32_t c = at(i);
  std::size_t len;
  // min is the smallest code point that needs this length; comparing v with it later is what
  // rejects overlong forms. For example, C0 80 gives v = 0, below 0x80.
  uint32_t v, min;
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads s[i + 1] to s[i + len - 1]. A sequence cut off by the
  // end of the text counts as invalid.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. E2 82 AC starts with v = 2, becomes 0x82 and then
    // 0x20AC.
    v = (v << 6) | (at(i + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  if (cp) *cp = v;
  return len;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Holds a view, so the text must outlive the parser. The cursor is never rewound to the start, so
// one instance reads one document.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  bool document(Node& out, std::string& why) {
    space();
    if (!value(out, 0)) return failed(why);
    space();
    // Without this test a valid value followed by other text would pass. It also catches "01" and
    // "nullx", where the value reader stops early and leaves the rest.
    if (i_ != t_.size()) {
      err_ = "text after the value";
      return failed(why);
    }
    return true;
  }

 private:
  // Reports the cursor as it stood when parsing stopped, which can lie past the offending
  // character: hex4, for instance, advances before it tests a digit.
  bool failed(std::string& why) {
    why = err_ + " at byte " + std::to_string(i_);
    return false;
  }
  bool bad(const char* what) {
    err_ = what;
    return false;
  }
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  // Moves the cursor only on a full match, so alternatives can be tried in turn at the same place.
  // substr shortens at the end of the text, so a word cut off there simply fails to match.
  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool value(Node& out, int depth) {
    // Bounds the recursion through array and object, so deeply nested input yields an error
    // instead of exhausting the stack. The outermost value has depth 0, so values at depth 200 are
    // still read.
    if (depth > 200) return bad("nesting too deep");
    if (i_ >= t_.size()) return bad("value expected");
    char c = t_[i_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out.kind = Node::Kind::String;
      return string(out.text, &out.raw);
    }
    if (literal("null")) { out.kind = Node::Kind::Null; return true; }
    if (literal("true")) { out.kind = Node::Kind::Bool; out.b = true; return true; }
    if (literal("false")) { out.kind = Node::Kind::Bool; out.b = false; return true; }
    // Has to run before number, which would consume the "-" of "-Infinity" and then fail for want
    // of a digit.
    for (std::string_view token : {"NaN", "Infinity", "-Infinity"}) {
      if (literal(token)) {
        out.kind = Node::Kind::Number;
        out.text = token;
        return true;
      }
    }
    return number(out);
  }

  // Checks the grammar only and keeps the token text. No conversion takes place, so neither
  // precision nor range is lost here.
  bool number(Node& out) {
    std::size_t start = i_;
    auto digit = [&] { return i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9'; };
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    if (!digit()) return bad("number expected");
    // A leading zero stands alone. In "012" the token ends after "0", and the caller then rejects
    // the "1" as unexpected text.
    if (t_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digit()) return bad("digit after the point expected");
      while (digit()) ++i_;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digit()) return bad("exponent digits expected");
      while (digit()) ++i_;
    }
    out.kind = Node::Kind::Number;
    out.text = std::string(t_.substr(start, i_ - start));
    return true;
  }

  bool hex4(uint32_t& v) {
    if (i_ + 4 > t_.size()) return bad("four hex digits expected");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return bad("hex digit expected");
    }
    return true;
  }

  // Expects the cursor on the opening quote; both callers have tested for it. out receives the
  // decoded bytes and raw the token with its quotes and escapes untouched, so a caller can compare
  // either form.
  bool string(std::string& out, std::string* raw) {
    std::size_t start = i_;
    ++i_;  // the opening quote
    out.clear();
    for (;;) {
      if (i_ >= t_.size()) return bad("unterminated string");
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        break;
      }
      // Tested on the unsigned byte; with a signed char the lead bytes of multi-byte sequences
      // would be negative and land here too.
      if (c < 0x20) return bad("raw control character in string");
      if (c == '\\') {
        ++i_;
        if (i_ >= t_.size()) return bad("unterminated escape");
        char e = t_[i_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            uint32_t v;
            if (!hex4(v)) return false;
            if (v >= 0xD800 && v <= 0xDBFF) {
              uint32_t lo;
              if (!literal("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return bad("lone high surrogate");
              v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            } else if (v >= 0xDC00 && v <= 0xDFFF) {
              return bad("lone low surrogate");
            }
            appendUtf8(out, v);
            break;
          }
          default: return bad("unknown escape");
        }
        continue;
      }
      // Unescaped text is copied a whole sequence at a time, so one bad byte rejects the string
      // and the decoded result is valid UTF-8.
      std::size_t len = sequenceAt(t_, i_);
      if (len == 0) return bad("invalid UTF-8 in string");
      out.append(t_.substr(i_, len));
      i_ += len;
    }
    if (raw) *raw = std::string(t_.substr(start, i_ - start));
    return true;
  }

  bool array(Node& out, int depth) {
    out.kind = Node::Kind::Array;
    ++i_;
    space();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      space();
      // The element is built in place. The reference stays good during the recursive call, because
      // that call grows only the child's own vectors, not this one.
      out.items.emplace_back();
      if (!value(out.items.back(), depth + 1)) return false;
      space();
      // After a comma the loop demands another value, so "[1,]" fails in number when it meets the
      // bracket.
      if (i_ < t_.size() && t_[i_] == ',') { ++i_; continue; }
      if (i_ < t_.size() && t_[i_] == ']') { ++i_; return true; }
      return bad("',' or ']' expected");
    }
  }

  bool object(Node& out, int depth) {
    out.kind = Node::Kind::Object;
    ++i_;
    space();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      space();
      if (i_ >= t_.size() || t_[i_] != '"') return bad("member name expected");
      std::string key, raw;
      if (!string(key, &raw)) return false;
      // The three member vectors run in parallel by index. They have equal length after success,
      // but a failure between the pushes can leave them uneven.
      out.memberRaw.push_back(std::move(raw));
      space();
      if (i_ >= t_.size() || t_[i_] != ':') return bad("':' expected");
      ++i_;
      space();
      out.memberNames.push_back(std::move(key));
      out.memberValues.emplace_back();
      if (!value(out.memberValues.back(), depth + 1)) return false;
      space();
      if (i_ < t_.size() && t_[i_] == ',') { ++i_; continue; }
      if (i_ < t_.size() && t_[i_] == '}') { ++i_; return true; }
      return bad("',' or '}' expected");
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::string err_;
};

// Calls f(i, inString) for every byte, knowing whether it lies inside a string token.
template <class F>
void walkBytes(std::string_view t, F&& f) {
  bool in = false, escaped = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    // Remembering the earlier state makes both quotes count as inside: at the opening one only the
    // new state is true, at the closing one only the old.
    bool wasIn = in;
    if (in) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in = false;
    } else if (c == '"') {
      in = true;
    }
    f(i, wasIn || in);
  }
}

}  // namespace

bool parse(std::string_view text, Node& out, std::string& why) {
  // Drops any earlier tree, since the parser appends to the vectors it finds. After a failure out
  // may hold a partly built tree.
  out = Node{};
  return Parser(text).document(out, why);
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = sequenceAt(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = sequenceAt(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Steps over one byte, not the whole broken sequence, so the truncated pair E2 82 becomes
      // two replacement characters.
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool decodeBase64(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group. An "=" anywhere else reaches
    // sextet, which returns -1 and fails the decode.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int s = k >= 4 - pad ? 0 : sextet(text[i + static_cast<std::size_t>(k)]);
      if (s < 0) return false;
      v = (v << 6) | static_cast<uint32_t>(s);
    }
    // Four sextets make 24 bits, highest byte first. "TQ==" gives 19 and 16, so v = 0x4D0000 and
    // the single byte "M". "TR==" leaves 0x1000 in the low bits and is refused below.
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    // The padding bits must be zero, or two texts would decode alike.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return false;
  }
  return true;
}

std::string expectedStringToken(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    std::size_t len = sequenceAt(s, i, &cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Advances before the switch because its cases use continue, which goes straight to the next
    // round of the loop.
    i += len;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x2028: out += "\\u2028"; continue;
      case 0x2029: out += "\\u2029"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
      out += "\\u00";
      out.push_back(hex[cp >> 4]);
      out.push_back(hex[cp & 15]);
    } else {
      appendUtf8(out, cp);
    }
  }
  out += "\"";
  return out;
}

std::string stripLayout(std::string_view text) {
  std::string out;
  walkBytes(text, [&](std::size_t i, bool inString) {
    char c = text[i];
    if (inString || !(c == ' ' || c == '\n' || c == '\t' || c == '\r')) out.push_back(c);
  });
  return out;
}

bool checkIndentation(std::string_view text, std::string& why) {
  if (!text.empty() && text.back() == '\n') {
    why = "newline at the end";
    return false;
  }
  int depth = 0;
  bool ok = true;
  walkBytes(text, [&](std::size_t i, bool inString) {
    // Once a mismatch is found the remaining bytes are ignored, so why describes the first one.
    if (!ok || inString) return;
    char c = text[i];
    // Yields NUL past the end, so the look-ahead needs no bounds tests and a comma at the very end
    // fails the newline rule.
    auto next = [&](std::size_t k) { return i + k < text.size() ? text[i + k] : '\0'; };
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c == ':' && (next(1) != ' ' || next(2) == ' ')) {
      ok = false;
      why = "member name not followed by exactly \": \" at byte " + std::to_string(i);
    }
    if (c == ',' && next(1) != '\n') {
      ok = false;
      why = "',' not followed by a newline at byte " + std::to_string(i);
    }
    if (c == '\n') {
      std::size_t k = 1;
      while (next(k) == ' ') ++k;
      char after = next(k);
      // The closing bracket has not yet lowered depth when the newline before it is seen, hence
      // the one level less. In an outermost object, a member's line wants 2 spaces and the line
      // with "}" wants 0.
      int want = 2 * (depth - ((after == '}' || after == ']') ? 1 : 0));
      if (static_cast<int>(k - 1) != want) {
        ok = false;
        why = "indent of " + std::to_string(k - 1) + " instead of " + std::to_string(want) + " at byte " +
              std::to_string(i);
      }
    }
  });
  return ok;
}

void fail(const std::string& what, std::string_view detail) {
  std::fprintf(stderr, "PROPERTY FAILED: %s\n", what.c_str());
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail (%zu bytes): ", detail.size());
    // The unsigned loop variable keeps bytes from 0x80 up from being sign-extended in the hex
    // output. Backslash is escaped as well, so a printed \x always stands for an escaped byte.
    for (unsigned char c : detail) {
      if (c >= 0x20 && c < 0x7f && c != '\\') std::fputc(c, stderr);
      else std::fprintf(stderr, "\\x%02x", c);
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

}  // namespace fuzzcheck

namespace fuzzcheck {

bool checkIntToken(std::string_view token, long long want, std::string& why) {
  std::string expect = std::to_string(want);  // the C library's decimal form, not the writer's
  // Comparing text rather than value also rejects forms such as "-0" or "007".
  if (token != expect) {
    why = "integer " + expect + " written as " + std::string(token);
    return false;
  }
  return true;
}

bool checkFloatToken(std::string_view token, double want, std::string& why) {
  // Returns false so that each check can fill why and leave in a single return statement.
  auto no = [&](const std::string& what) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", want);
    why = "float " + std::string(buf) + " written as " + std::string(token) + ": " + what;
    return false;
  };
  // NaN, infinities and zeros are settled first; the digit rules below assume a finite, non-zero
  // value.
  if (std::isnan(want)) return token == "NaN" ? true : no("NaN expected");
  if (std::isinf(want)) return token == (want > 0 ? "Infinity" : "-Infinity") ? true : no("infinity token expected");
  // Both zeros compare equal to 0, so signbit is needed to tell which token is due.
  if (want == 0) return token == (std::signbit(want) ? "-0" : "0") ? true : no("zero expected");

  std::string t(token);
  std::size_t at = 0;
  bool negative = !t.empty() && t[0] == '-';
  if (negative) at = 1;
  if (negative != std::signbit(want)) return no("sign");
  std::size_t e = t.find('e');
  std::string mantissa = t.substr(at, e == std::string::npos ? std::string::npos : e - at);
  if (mantissa.empty() || mantissa.find_first_not_of("0123456789.") != std::string::npos) return no("mantissa");
  std::size_t point = mantissa.find('.');
  if (point != std::string::npos && (point + 1 == mantissa.size() || mantissa.back() == '0'))
    return no("trailing zero or point");
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  // Zeros at either end only place the decimal point and are not counted: "0.00012" has two
  // significant digits, and "100" has one. Seventeen are enough to identify any double.
  std::size_t first = digits.find_first_not_of('0');
  std::size_t last = digits.find_last_not_of('0');
  if (first == std::string::npos) return no("no significant digit");
  if (last - first + 1 > 17) return no("more than 17 significant digits");

  double a = std::fabs(want);
  // Decides on the magnitude of want, not on the token's form, so a right value in the wrong
  // notation still fails: 1e21 needs an exponent and 1e20 must be written out.
  bool positional = a >= 1e-6 && a < 1e21;
  if (positional) {
    if (e != std::string::npos) return no("exponent in the positional range");
    if (mantissa.size() > 1 && mantissa[0] == '0' && mantissa[1] != '.') return no("leading zero");
  } else {
    if (e == std::string::npos) return no("exponent form expected");
    if (point != std::string::npos && point != 1) return no("one digit before the point");
    if (mantissa[0] == '0') return no("leading zero digit");
    std::string exp = t.substr(e + 1);
    if (exp.size() < 2 || (exp[0] != '+' && exp[0] != '-')) return no("exponent sign");
    if (exp[1] == '0' || exp.find_first_not_of("0123456789", 1) != std::string::npos) return no("exponent digits");
  }
  errno = 0;
  char* end = nullptr;
  double back = std::strtod(t.c_str(), &end);
  // strtod stops quietly at the first character it cannot use, so a mantissa with two points is
  // caught here.
  if (end != t.c_str() + t.size()) return no("does not read as a number");
  // Compares the bit patterns, so even a difference in the last bit of the double counts as a
  // mismatch.
  if (std::memcmp(&back, &want, sizeof back) != 0) return no("reads back as another value");
  return true;
}

}  // namespace fuzzcheck
