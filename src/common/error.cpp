/*
 * Makes arbitrary text fit for a message: one function escapes it into a quoted literal, the other
 * folds a multi-line text onto one line. Both build a new string and leave their input untouched.
 */
#include "common/error.h"

#include "common/hex.h"
#include "common/utf8.h"

namespace ferrowain {

std::string quoteText(std::string_view s) {
  const char* hex = kHexDigits;
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A length of 0 marks a byte that starts no valid sequence. Only that byte is escaped (0xff
    // becomes \xff) and the scan resumes at the next one, so valid text after it is still copied
    // whole.
    std::size_t len = utf8SequenceLength(s.substr(i));
    if (len == 0) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  out += "\"";
  return out;
}

std::string oneLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  // Trailing breaks are already gone, so a break met here has text after it. "a\r\n  b" becomes "a
  // b": the \r swallows the \n and the indentation.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n' || c == '\r') {
      // libpq continues a message with "\n" plus indentation; fold it into one space.
      while (i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\t' || s[i + 1] == '\n')) ++i;
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace ferrowain
