#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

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

bool isLineOrParagraphSeparator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t i = 0, run = 0;  // run: start of the bytes still to copy as they are
  while (i < n) {
    unsigned char cls = kByteClass.c[p[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      std::size_t len = utf8SequenceLength(s.substr(i));
      if (len != 0 && !(len == 3 && isLineOrParagraphSeparator(p + i))) {
        i += len;  // valid and printable as it is: part of the run
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    if (cls == 2) {
      if (utf8SequenceLength(s.substr(i)) == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD; decoding goes on at the next byte
        i += 1;
      } else {
        out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      }
    } else {
      switch (p[i]) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:  // other control characters and < > &
          out += "\\u00";
          out.push_back(hex[p[i] >> 4]);
          out.push_back(hex[p[i] & 15]);
      }
      i += 1;
    }
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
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
