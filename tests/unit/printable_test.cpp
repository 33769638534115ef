#include "common/printable.h"

#include <gtest/gtest.h>

namespace ferrowain {
namespace {

TEST(Printable, ControlBytesAreWrittenAsHexEscapes) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain text, 中文 and ~", "plain text, 中文 and ~"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {"a\rb\nc\td", "a\\x0db\\x0ac\\x09d"},
      {"nul\0here"s, "nul\\x00here"},
      {"\x1f\x20\x7e\x7f", "\\x1f ~\\x7f"},
      // Bytes above 0x7f pass: UTF-8 text, and invalid bytes are the message's own.
      {"\x80\xff\xc3\xa9", "\x80\xff\xc3\xa9"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ferrowain
