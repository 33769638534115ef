// UTF-8 decoding rules shared by the JSON writer and message quoting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ferrowain {

// Length of the valid UTF-8 sequence at the start of s (1 to 4), or 0 when
// the first byte does not begin one: stray continuation bytes, overlong
// forms, surrogates, code points above U+10FFFF and cut sequences are invalid.
std::size_t utf8SequenceLength(std::string_view s);

// Decodes the valid sequence of the given length at the start of s.
uint32_t utf8Decode(std::string_view s, std::size_t len);

}  // namespace ferrowain
