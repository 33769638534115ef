// UTF-8 decoding rules shared by the JSON writer and message quoting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ferrowain {

// Length of the valid UTF-8 sequence at the start of s (1 to 4), or 0 when
// the first byte does not begin one: stray continuation bytes, overlong
// forms, surrogates, code points above U+10FFFF and cut sequences are invalid.
// Inline: it runs for every non-ASCII character of every scanned text.
inline std::size_t utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (s.size() < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (s.size() < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Decodes the valid sequence of the given length at the start of s.
uint32_t utf8Decode(std::string_view s, std::size_t len);

// Columns a terminal gives the character: 2 for East Asian wide and
// fullwidth characters (Chinese among them), 0 for combining marks and
// control characters, 1 otherwise.
int displayWidth(uint32_t c);
// The columns the text takes; an invalid byte counts as one.
std::size_t displayWidth(std::string_view s);
// The longest prefix of s that takes at most cols columns, never cutting a
// character.
std::string_view clipToWidth(std::string_view s, std::size_t cols);

}  // namespace ferrowain
