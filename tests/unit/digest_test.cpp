#include "common/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrowain {
namespace {

// Standard test vectors, fed to one reused state in pieces of every size, so
// the reset after finish and messages crossing block edges are both covered.
TEST(Sha256, ReusedStateMatchesKnownDigests) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: padding needs a second block
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  Sha256 h;
  for (std::size_t piece : {1000000, 1, 7, 64, 65}) {
    for (const auto& c : cases) {
      for (std::size_t at = 0; at < c.in.size(); at += piece) h.update(std::string_view(c.in).substr(at, piece));
      EXPECT_EQ(h.finishHex(), c.want) << c.in.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(Sha256, HexForms) {
  Sha256 h;
  h.update("abc");
  char buf[65] = {};
  h.finishHex(buf);
  EXPECT_STREQ(buf, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(toHex(bytes, sizeof bytes), "000fa5ff");
}

}  // namespace
}  // namespace ferrowain
