/*
 * Escapes control bytes one at a time, leaving multi-byte UTF-8 characters whole.
 */
#include "common/printable.h"

#include "common/hex.h"

namespace ferrowain {

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would otherwise compare as below 0x20.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace ferrowain
