// The lower-case hex digits, for every writer of hex text.
#pragma once

namespace ferrowain {

inline constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace ferrowain
