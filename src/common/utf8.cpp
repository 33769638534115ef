/*
 * Measures and cuts UTF-8 text by terminal columns rather than bytes. Both functions that take a
 * whole string walk it through eachCharacter, which hands their callback each character's byte
 * offset, length and width. The callback adds up the columns and can end the walk early.
 */
#include "common/utf8.h"

namespace ferrowain {

// s must hold at least len bytes, and continuation bytes are masked without being checked. E4 B8
// AD with len 3 gives 0x4E2D.
uint32_t utf8Decode(std::string_view s, std::size_t len) {
  auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return 0xFFFD;
  }
}

int displayWidth(uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F)) return 0;
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kWide[] = {
      {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
      {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
  };
  for (const Range& r : kWide)
    if (c >= r.lo && c <= r.hi) return 2;
  return 1;
}

namespace {

// Walks s character by character; stops when f returns false.
template <class F>
void eachCharacter(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = utf8SequenceLength(s.substr(i));
    // A byte that starts no sequence counts as one column and is stepped over alone, so the walk
    // still advances.
    int w = len == 0 ? 1 : displayWidth(utf8Decode(s.substr(i), len));
    if (len == 0) len = 1;
    if (!f(i, len, w)) return;
    i += len;
  }
}

}  // namespace

std::size_t displayWidth(std::string_view s) {
  std::size_t cols = 0;
  eachCharacter(s, [&](std::size_t, std::size_t, int w) {
    cols += static_cast<std::size_t>(w);
    return true;
  });
  return cols;
}

std::string_view clipToWidth(std::string_view s, std::size_t cols) {
  std::size_t used = 0, end = 0;
  eachCharacter(s, [&](std::size_t at, std::size_t len, int w) {
    // A wide character is never split: with cols 3, the second of two double-width characters is
    // dropped. Zero-width marks still fit once the columns are full, so they stay with their base
    // character.
    if (used + static_cast<std::size_t>(w) > cols) return false;
    used += static_cast<std::size_t>(w);
    end = at + len;
    return true;
  });
  return s.substr(0, end);
}

}  // namespace ferrowain
