// The manual page documents every command the binary dispatches and every
// flag each command lists under -h, so a new command or flag fails here
// until it is documented; and it renders without warnings.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>

#include "ferrowain/commands.h"
#include "support/process.h"

namespace ferrowain {
namespace {

std::string sourceRoot() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/tests/"));
}

std::string manual() {
  std::ifstream in(sourceRoot() + "/docs/ferrowain.1");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The flag names of a "-h" listing ("  -name string" lines).
std::vector<std::string> listedFlags(const std::string& listing) {
  std::vector<std::string> names;
  std::regex line(R"(^  -([a-z0-9-]+) string$)");
  std::istringstream in(listing);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) names.push_back(m[1]);
  }
  return names;
}

// The text of the manual's ".SS word" section, up to the next section.
std::string section(const std::string& page, const std::string& word) {
  std::size_t at = page.find("\n.SS " + word + "\n");
  if (at == std::string::npos) return "";
  std::size_t end = page.find("\n.S", at + 1);
  return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string roffDashes(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// True when text names --flag itself (not a longer flag that begins with it).
bool mentions(const std::string& text, const std::string& flag) {
  std::string needle = "\\-\\-" + roffDashes(flag);
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    std::string rest = text.substr(at + needle.size(), 2);
    bool longer = !rest.empty() && (std::isalnum(static_cast<unsigned char>(rest[0])) || rest == "\\-");
    if (!longer) return true;
  }
  return false;
}

TEST(Manual, EveryCommandAndEveryFlagIsDocumented) {
  std::string page = manual();
  ASSERT_FALSE(page.empty());
  for (const CommandEntry& c : commandTable()) {
    std::string word(c.word);
    if (word.rfind("--", 0) == 0) {  // a spelling of another command: named in the synopsis
      EXPECT_NE(page.find(".B " + roffDashes(word)), std::string::npos) << word;
      continue;
    }
    std::string text = section(page, word);
    EXPECT_FALSE(text.empty()) << "no section .SS " << word;
    EXPECT_NE(page.find(".B ferrowain " + word), std::string::npos) << word << " not in the synopsis";
    auto r = testing::runFerrowain({word, "-h"});
    ASSERT_EQ(r.status, 0) << word;
    std::vector<std::string> flags = listedFlags(r.err);
    if (word != "version") {
      EXPECT_FALSE(flags.empty()) << "the listing of " << word << " was not understood";
    }
    for (const std::string& flag : flags) EXPECT_TRUE(mentions(text, flag)) << "--" << flag << " of " << word;
  }
}

TEST(Manual, RendersWithoutWarnings) {
  auto r = testing::runProcess({"/usr/bin/env", "MANWIDTH=80", "LC_ALL=C.UTF-8", "man", "--warnings", "-l",
                                sourceRoot() + "/docs/ferrowain.1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("EXIT STATUS"), std::string::npos);
  EXPECT_NE(r.out.find("--migration-id id"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ferrowain
