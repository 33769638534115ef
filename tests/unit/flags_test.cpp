/*
 * Pins how a FlagSet turns a list of words into flag values, leftover words, or error text with an
 * exit status. The table tests build a fresh set with migrateLike for each row and parse it once,
 * so no value carries over between rows. After a good parse they read values through get, or the
 * unparsed tail from the outcome's rest. After a refused one they compare stderrText whole against
 * kListing, so a change to the listing layout or to a flag's help breaks several tests at once.
 */
#include "ferrowain/flags.h"

#include <gtest/gtest.h>

namespace ferrowain {
namespace {

// Compared byte for byte: a flag line starts with two spaces, its help line with four spaces and a
// tab. The text ends in a newline and is appended as it stands after an error message.
const char* kListing =
    "Usage of migrate:\n"
    "  -artifacts string\n"
    "    \tartifact dir\n"
    "  -out string\n"
    "    \treport path\n"
    "  -source string\n"
    "    \tsnapshot path\n";

// Returned by value, so each caller gets a set whose three flags are still unset, which get
// reports as empty strings.
FlagSet migrateLike() {
  FlagSet fs("migrate");
  // Defined out of order on purpose: the listing sorts by name.
  fs.define("source", "snapshot path");
  fs.define("out", "report path");
  fs.define("artifacts", "artifact dir");
  return fs;
}

TEST(FlagSet, ListingSortsByNameAndShowsNoDefault) { EXPECT_EQ(migrateLike().listing(), kListing); }

// The indent must be repeated after a line break inside the help, not just put before its first
// line.
TEST(FlagSet, HelpTextOfSeveralLinesKeepsItsIndent) {
  FlagSet fs("x");
  fs.define("a", "one\ntwo");
  EXPECT_EQ(fs.listing(), "Usage of x:\n  -a string\n    \tone\n    \ttwo\n");
}

TEST(FlagSet, AcceptedForms) {
  // An empty expected value stands both for a flag not given and for one given as "--source=", so
  // these columns do not tell the two apart. The first "=" splits name from value: "--source=a=b"
  // yields "a=b". A repeated flag keeps its last value.
  struct Case {
    std::vector<std::string> args;
    std::string source, out, artifacts;
  } cases[] = {
      {{}, "", "", ""},
      {{"-source", "a.db"}, "a.db", "", ""},
      {{"--source", "a.db"}, "a.db", "", ""},
      {{"-source=a.db"}, "a.db", "", ""},
      {{"--source=a.db"}, "a.db", "", ""},
      {{"--source="}, "", "", ""},
      {{"--source=a=b"}, "a=b", "", ""},
      // The value after the flag is taken even when it looks like a flag.
      {{"--source", "--out"}, "--out", "", ""},
      {{"--source", "-"}, "-", "", ""},
      {{"--source", "a", "--source", "b"}, "b", "", ""},
      {{"--source", "a", "--out", "r.json", "--artifacts", "d"}, "a", "r.json", "d"},
      // Parsing stops at the first word that is not a flag ...
      {{"--source", "a", "stray", "--out", "r.json"}, "a", "", ""},
      {{"stray", "--source", "a"}, "", "", ""},
      // ... at a lone dash ...
      {{"-", "--source", "a"}, "", "", ""},
      // ... and after a lone "--", which is consumed.
      {{"--source", "a", "--", "--out", "r.json"}, "a", "", ""},
      // What follows the stop is never examined, undefined flags included.
      {{"--source", "a", "x", "--bogus"}, "a", "", ""},
  };
  for (const auto& c : cases) {
    FlagSet fs = migrateLike();
    FlagSet::Outcome o = fs.tryParse(c.args);
    // Brackets around each word keep empty words and word borders visible in a failure message.
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    ASSERT_TRUE(o.ok) << shown << ": " << o.stderrText;
    EXPECT_EQ(fs.get("source"), c.source) << shown;
    EXPECT_EQ(fs.get("out"), c.out) << shown;
    EXPECT_EQ(fs.get("artifacts"), c.artifacts) << shown;
  }
}

// What a subcommand must refuse before the required-flags check: everything
// from the first word that is not a flag on, the lone "--" excepted.
TEST(FlagSet, WordsLeftAfterTheFlags) {
  struct Case {
    std::vector<std::string> args;
    // An unquoted DSN shows why this tail matters: "host=h" becomes the value of source and
    // "port=5432" is left over. Only the first "--" is consumed, so a second one stays in rest, as
    // does a lone dash.
    std::vector<std::string> rest;
  } cases[] = {
      {{}, {}},
      {{"--source", "a", "--out", "r"}, {}},
      {{"--source", "a", "--"}, {}},
      {{"--source", "a", "extra", "--out", "r"}, {"extra", "--out", "r"}},
      {{"--source", "host=h", "port=5432"}, {"port=5432"}},
      {{"--source", "a", "--", "--out", "r"}, {"--out", "r"}},
      {{"--", "--"}, {"--"}},
      {{"-", "a"}, {"-", "a"}},
      {{"--source", "a", ""}, {""}},
  };
  for (const auto& c : cases) {
    FlagSet fs = migrateLike();
    FlagSet::Outcome o = fs.tryParse(c.args);
    ASSERT_TRUE(o.ok) << o.stderrText;
    EXPECT_EQ(o.rest, c.rest) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSet, LeftoverTextQuotesTheWordAndListsTheFlags) {
  EXPECT_EQ(migrateLike().leftoverText("port=5432"),
            std::string("多余的参数：\"port=5432\"（不接受 flag 之外的参数；含空格的 DSN 须整体加引号）\n") + kListing);
  // An empty or invisible word is still seen for what it is.
  EXPECT_EQ(migrateLike().leftoverText("").rfind("多余的参数：\"\"（", 0), 0u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The tab must
  // appear as a backslash and a "t".
  EXPECT_EQ(migrateLike().leftoverText("a\tb").rfind("多余的参数：\"a\\tb\"（", 0), 0u);
}

TEST(FlagSet, ParseErrorsPrintMessageAndListingWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    // Undefined and valueless flags are named with one dash however many were typed, while a
    // syntax error repeats the word as typed. Syntax is judged before the name: "---source" fails
    // although source is defined.
    std::string message;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"--Source", "a"}, "flag provided but not defined: -Source"},
      {{"--source", "a", "--nope", "x"}, "flag provided but not defined: -nope"},
      {{"--source"}, "flag needs an argument: -source"},
      {{"--out", "r", "-source"}, "flag needs an argument: -source"},
      {{"---source", "a"}, "bad flag syntax: ---source"},
      {{"-=a"}, "bad flag syntax: -=a"},
      {{"--=a"}, "bad flag syntax: --=a"},
      {{"--source", "a", "-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    FlagSet fs = migrateLike();
    FlagSet::Outcome o = fs.tryParse(c.args);
    EXPECT_FALSE(o.ok) << c.message;
    EXPECT_FALSE(o.helpRequested) << c.message;
    EXPECT_EQ(o.exitStatus, 2) << c.message;
    EXPECT_EQ(o.stderrText, c.message + "\n" + kListing);
  }
}

TEST(FlagSet, HelpRequestPrintsListingAloneWithStatus0) {
  for (std::string h : {"-h", "--h", "-help", "--help", "-h=1", "--help=x"}) {
    FlagSet fs = migrateLike();
    // Parsing must stop at the help word. If it went on, the undefined "--bogus" would give an
    // error and status 2.
    FlagSet::Outcome o = fs.tryParse({"--source", "a", h, "--bogus"});
    EXPECT_FALSE(o.ok) << h;
    // ok is false for help as well as for errors, so a caller needs this field or the status to
    // tell them apart.
    EXPECT_TRUE(o.helpRequested) << h;
    EXPECT_EQ(o.exitStatus, 0) << h;
    EXPECT_EQ(o.stderrText, kListing) << h;
  }
}

// Defining "h" takes over that spelling alone: "-h db1" now stores a value, while the undefined
// "-help" still asks for help.
TEST(FlagSet, HelpIsAnOrdinaryFlagWhereTheSetDefinesIt) {
  FlagSet fs("x");
  fs.define("h", "host");
  ASSERT_TRUE(fs.tryParse({"-h", "db1"}).ok);
  EXPECT_EQ(fs.get("h"), "db1");
  EXPECT_TRUE(fs.tryParse({"-help"}).helpRequested);
}

}  // namespace
}  // namespace ferrowain
