#include "common/json.h"

#include "common/hex.h"

#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/utf8.h"

namespace ferrowain {

namespace {

// What a byte asks of the string writer: copy it (0), escape it (1), or
// check the UTF-8 sequence it begins (2).
struct ByteClasses {
  unsigned char c[256];
  constexpr ByteClasses() : c() {
    for (int b = 0; b < 256; ++b) c[b] = b < 0x20 ? 1 : b >= 0x80 ? 2 : 0;
    c[static_cast<unsigned char>('"')] = 1;
    c[static_cast<unsigned char>('\\')] = 1;
    c[static_cast<unsigned char>('<')] = 1;
    c[static_cast<unsigned char>('>')] = 1;
    c[static_cast<unsigned char>('&')] = 1;
  }
};
constexpr ByteClasses kByteClass;

// The escape of each ASCII byte of class 1, so writing one is a single append.
struct AsciiEscapes {
  char text[128][6];
  unsigned char len[128];
  constexpr AsciiEscapes() : text(), len() {
    const char* hex = kHexDigits;
    for (int b = 0; b < 128; ++b) {
      if (kByteClass.c[b] != 1) continue;
      char letter = 0;
      switch (b) {
        case '"': letter = '"'; break;
        case '\\': letter = '\\'; break;
        case '\b': letter = 'b'; break;
        case '\t': letter = 't'; break;
        case '\n': letter = 'n'; break;
        case '\f': letter = 'f'; break;
        case '\r': letter = 'r'; break;
        default: break;
      }
      text[b][0] = '\\';
      if (letter != 0) {
        text[b][1] = letter;
        len[b] = 2;
      } else {  // other control characters and < > &
        text[b][1] = 'u';
        text[b][2] = '0';
        text[b][3] = '0';
        text[b][4] = hex[b >> 4];
        text[b][5] = hex[b & 15];
        len[b] = 6;
      }
    }
  }
};
constexpr AsciiEscapes kEscape;

bool isLineOrParagraphSeparator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

#if defined(__SSE2__)
// Bit j set when byte j of the 16 at p is not of class 0. As signed bytes,
// both the control bytes and every byte from 0x80 up compare below 0x20.
inline unsigned specialMask(__m128i v) {
  __m128i m = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
inline unsigned specialMask16(const unsigned char* p) {
  return specialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline unsigned specialMask8(const unsigned char* p) {
  return specialMask(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))) & 0xFFu;
}
#endif

// The index of the first byte from i on in p[0, n) that is not of class 0,
// or n. Texts are mostly long runs of such bytes, so they are tested 16 at a
// time where SSE2 is available; a tail shorter than a block is tested by one
// load that ends at the text's end and overlaps bytes already passed.
inline std::size_t plainRunEnd(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    unsigned mask = specialMask16(p + i);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  if (i == n) return n;
  unsigned mask = 0, skip = 0;  // skip: bytes of the load before i
  if (n >= 16) {
    skip = static_cast<unsigned>(16 - (n - i));
    mask = specialMask16(p + n - 16) >> skip;
  } else if (n >= 8) {
    if (n - i > 8) {
      unsigned head = specialMask8(p + i);
      if (head != 0) return i + static_cast<std::size_t>(__builtin_ctz(head));
      i += 8;
    }
    skip = static_cast<unsigned>(8 - (n - i));
    mask = specialMask8(p + n - 8) >> skip;
  } else {
    while (i < n && kByteClass.c[p[i]] == 0) ++i;
    return i;
  }
  return mask != 0 ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
#else
  while (i < n && kByteClass.c[p[i]] == 0) ++i;
  return i;
#endif
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.append("\"", 1);
  appendJsonStringBody(out, s);
  out.append("\"", 1);
}

std::size_t jsonStringSplit(std::string_view s, std::size_t at) {
  if (at >= s.size()) return s.size();
  // A sequence that starts before at and would end after it: split before it.
  for (std::size_t q = at > 3 ? at - 3 : 0; q < at; ++q)
    if (utf8SequenceLength(s.substr(q)) > at - q) return q;
  return at;
}

void appendJsonStringBody(std::string& out, std::string_view s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0, run = 0;  // run: start of the bytes still to copy as they are
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < n) {
    i = plainRunEnd(p, i, n);
    if (i == n) break;
    if (p[i] < 0x80) {
      flush();
      out.append(kEscape.text[p[i]], kEscape.len[p[i]]);
      run = ++i;
      continue;
    }
    // Non-ASCII characters come in runs too (CJK text): stay here for them.
    while (i < n && p[i] >= 0x80) {
      // Most are three bytes led by E1 to EF (CJK among them). Apart from
      // ED (surrogates) and E2 (U+2028/2029), such a lead with two
      // continuation bytes is always valid and copied as it is.
      unsigned char c = p[i];
      if (c >= 0xE1 && c <= 0xEF && c != 0xED && c != 0xE2 && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 &&
          (p[i + 2] & 0xC0) == 0x80) {
        i += 3;
        continue;
      }
      std::size_t len = utf8SequenceLength(s.substr(i));
      if (len == 0) {
        flush();
        out += "\xEF\xBF\xBD";  // U+FFFD; decoding goes on at the next byte
        run = ++i;
      } else if (len == 3 && isLineOrParagraphSeparator(p + i)) {
        flush();
        out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        run = i += 3;
      } else {
        i += len;  // valid and printable as it is: part of the run
      }
    }
  }
  flush();
}

void appendJsonInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendJsonFloat(std::string& out, double v) {
  if (std::isnan(v)) { out += "NaN"; return; }
  if (std::isinf(v)) { out += v > 0 ? "Infinity" : "-Infinity"; return; }
  if (v == 0) { out += std::signbit(v) ? "-0" : "0"; return; }
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view t(sci, static_cast<std::size_t>(r.ptr - sci));
  bool negative = t[0] == '-';
  if (negative) t.remove_prefix(1);
  std::size_t e = t.find('e');
  std::string digits;
  digits.push_back(t[0]);
  if (e > 1) digits.append(t.substr(2, e - 2));  // skip the "."
  int exp = 0;
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp);

  if (negative) out.push_back('-');
  double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    appendJsonInt(out, exp < 0 ? -exp : exp);
    return;
  }
  int nd = static_cast<int>(digits.size());
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(point - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

namespace {

void newline(std::string& out, bool indent, int depth) {
  if (!indent) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write(std::string& out, const Json& v, bool indent, int depth) {
  switch (v.kind()) {
    case Json::Kind::Null: out += "null"; return;
    case Json::Kind::Bool: out += v.boolean() ? "true" : "false"; return;
    case Json::Kind::Int: appendJsonInt(out, v.integer()); return;
    case Json::Kind::Float: appendJsonFloat(out, v.number()); return;
    case Json::Kind::String: appendJsonString(out, v.text()); return;
    case Json::Kind::List: {
      if (v.items().empty()) { out += "null"; return; }
      out.push_back('[');
      bool first = true;
      for (const Json& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indent, depth + 1);
        write(out, item, indent, depth + 1);
      }
      newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Json::Kind::Map:
    case Json::Kind::Record: {
      bool isMap = v.kind() == Json::Kind::Map;
      if ((isMap && v.members().empty()) || (!isMap && v.fields().empty())) { out += "{}"; return; }
      out.push_back('{');
      bool first = true;
      auto member = [&](const std::string& key, const Json& value) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indent, depth + 1);
        appendJsonString(out, key);
        out.push_back(':');
        if (indent) out.push_back(' ');
        write(out, value, indent, depth + 1);
      };
      if (isMap) {
        for (const auto& [key, value] : v.members()) member(key, value);
      } else {
        for (const auto& [key, value] : v.fields()) member(key, value);
      }
      newline(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string toIndentedJson(const Json& v) {
  std::string out;
  write(out, v, true, 0);
  return out;
}

std::string toCompactJson(const Json& v) {
  std::string out;
  write(out, v, false, 0);
  return out;
}

}  // namespace ferrowain
