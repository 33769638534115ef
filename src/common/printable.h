// Text from a database or a path may hold terminal control sequences (a
// table named "\x1b]0;...\x07" retitles the window, "\x1b[2J" clears it).
// Every line the tool prints for an operator passes through printable() at
// the point of output, so such bytes reach the terminal only as visible text.
#pragma once

#include <string>
#include <string_view>

namespace ferrowain {

// s with every byte below 0x20 and 0x7f written as "\x" and two lower-case
// hex digits (ESC as \x1b, a line break as \x0a); all other bytes unchanged.
std::string printable(std::string_view s);

}  // namespace ferrowain
