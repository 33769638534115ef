// `ferrowain version` and `ferrowain --version`: the tool's version and commit
// and the versions of the libraries loaded at run time, byte for byte.
#include <libpq-fe.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>

#include "build_info.h"
#include "ferrowain/version.h"
#include "support/process.h"

namespace ferrowain {
namespace {

// Expected text is rebuilt here from the build constants and the libraries this test process loads
// itself, then compared with what the built binary prints. A second test checks the commit
// constant against git, and the last feeds fixed numbers to the libpq formatter without starting
// the binary.
std::string expectedVersion() {
  std::string head = std::string("ferrowain ") + FERROWAIN_VERSION;
  if (std::string(FERROWAIN_COMMIT) != "") head += std::string(" (commit ") + FERROWAIN_COMMIT + ")";
  int pq = PQlibVersion();
  // From libpq 10 on the number is major * 10000 + minor, so 170002 splits into 17 and 2.
  return head + "\nSQLite " + sqlite3_libversion() + "\nlibpq " + std::to_string(pq / 10000) + "." +
         std::to_string(pq % 10000) + "\nOpenSSL " + OpenSSL_version(OPENSSL_VERSION_STRING) + "\n";
}

TEST(VersionCli, BothSpellingsPrintTheSameTextOnStandardOutput) {
  for (const char* word : {"version", "--version"}) {
    auto r = testing::runFerrowain({word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.err, "") << word;
    EXPECT_EQ(r.out, expectedVersion()) << word;
  }
  auto help = testing::runFerrowain({"version", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "Usage of version:\n");
}

// Built from a checkout, the binary names the commit it was built from.
TEST(VersionCli, TheCommitIsTheTreesHead) {
  // Searching from the right keeps the root correct when the checkout itself lies below a
  // directory named tests.
  std::string root = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/"));
  auto head = testing::runProcess({"/usr/bin/git", "-C", root, "rev-parse", "HEAD"});
  if (head.status != 0) GTEST_SKIP() << "not a checkout";
  std::string commit = FERROWAIN_COMMIT;
  ASSERT_FALSE(commit.empty());
  // The suffix is cut for the hash comparison only; the size test keeps the unsigned subtraction
  // from wrapping.
  if (commit.size() > 6 && commit.substr(commit.size() - 6) == "-dirty") commit.resize(commit.size() - 6);
  // A prefix match accepts an abbreviated hash and ignores git's trailing newline.
  EXPECT_EQ(head.out.rfind(commit, 0), 0u) << head.out << " vs " << commit;
  EXPECT_NE(testing::runFerrowain({"version"}).out.find("(commit " + std::string(FERROWAIN_COMMIT) + ")\n"),
            std::string::npos);
}

TEST(LibpqVersionText, BothNumberingSchemes) {
  EXPECT_EQ(libpqVersionText(150010), "15.10");
  EXPECT_EQ(libpqVersionText(170002), "17.2");
  EXPECT_EQ(libpqVersionText(100000), "10.0");
  // Below 100000 the digits pair up as 9, 06, 24, giving three parts.
  EXPECT_EQ(libpqVersionText(90624), "9.6.24");
}

}  // namespace
}  // namespace ferrowain
