// Installation: `cmake --install` and the Debian package put the stripped
// binary, the manual page and the docs where they belong, the package
// declares the libraries the binary needs, and the installed binary runs.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::runProcess;
using testing::TempDir;

std::string buildDir() {
  std::string bin = FERROWAIN_BIN;
  return bin.substr(0, bin.rfind('/'));
}

// No symbol table and no debug sections left in the binary.
void expectStripped(const std::string& binary) {
  auto r = runProcess({"/usr/bin/readelf", "-S", "-W", binary});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(".symtab"), std::string::npos) << binary;
  EXPECT_EQ(r.out.find(".debug_info"), std::string::npos) << binary;
}

void expectRunsLikeTheBuiltOne(const std::string& binary) {
  auto installed = runProcess({binary, "version"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, testing::runFerrowain({"version"}).out);
}

TEST(Install, CmakeInstallPutsEveryFileUnderThePrefix) {
  TempDir t;
  auto r = runProcess({"/usr/bin/cmake", "--install", buildDir(), "--prefix", t.file("usr")});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* path : {"usr/bin/ferrowain", "usr/share/man/man1/ferrowain.1.gz", "usr/share/doc/ferrowain/README.md",
                           "usr/share/doc/ferrowain/copyright"}) {
    EXPECT_EQ(runProcess({"/usr/bin/test", "-f", t.file(path)}).status, 0) << path;
  }
  expectStripped(t.file("usr/bin/ferrowain"));
  expectRunsLikeTheBuiltOne(t.file("usr/bin/ferrowain"));
  // The compressed page is the manual itself.
  auto page = runProcess({"/usr/bin/env", "MANWIDTH=80", "man", "-l", t.file("usr/share/man/man1/ferrowain.1.gz")});
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.out.find("FERROWAIN(1)"), std::string::npos);
}

TEST(Install, TheDebianPackageDeclaresItsLibrariesAndInstalls) {
  TempDir t;
  auto packed = runProcess({"/usr/bin/cpack", "-G", "DEB", "-B", t.path(), "--config", buildDir() + "/CPackConfig.cmake"},
                           buildDir());
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  auto found = runProcess({"/bin/sh", "-c", "ls " + t.path() + "/ferrowain_*_*.deb"});
  ASSERT_EQ(found.status, 0) << found.err;
  std::string deb = found.out.substr(0, found.out.find('\n'));

  auto fields = runProcess({"/usr/bin/dpkg-deb", "-f", deb, "Package", "Section"});
  ASSERT_EQ(fields.status, 0) << fields.err;
  EXPECT_EQ(fields.out, "Package: ferrowain\nSection: database\n");
  // Depends: what the binary links, as dpkg-shlibdeps finds it (the C and
  // C++ runtimes among it), and the lowest versions the tool needs.
  auto depends = runProcess({"/usr/bin/dpkg-deb", "-f", deb, "Depends"});
  ASSERT_EQ(depends.status, 0) << depends.err;
  for (const char* relation : {"libc6 (>= ", "libstdc++6 (>= ", "libgcc-s1 (>= ", "libpq5 (>= 14)",
                               "libsqlite3-0 (>= 3.31)", "libssl3 (>= 3.0.0)"})
    EXPECT_NE(depends.out.find(relation), std::string::npos) << relation << "\n" << depends.out;

  auto files = runProcess({"/usr/bin/dpkg-deb", "-c", deb});
  ASSERT_EQ(files.status, 0) << files.err;
  for (const char* path : {"./usr/bin/ferrowain", "./usr/share/man/man1/ferrowain.1.gz",
                           "./usr/share/doc/ferrowain/README.md", "./usr/share/doc/ferrowain/copyright",
                           "./usr/share/doc/ferrowain/changelog.gz"}) {
    EXPECT_NE(files.out.find(std::string(" ") + path + "\n"), std::string::npos) << path << "\n" << files.out;
  }
  EXPECT_EQ(files.out.find("include/"), std::string::npos) << "nothing but the tool";

  // Unpacked into an empty root, the binary runs with the host's libraries.
  auto unpacked = runProcess({"/usr/bin/dpkg-deb", "-x", deb, t.file("root")});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  expectStripped(t.file("root/usr/bin/ferrowain"));
  expectRunsLikeTheBuiltOne(t.file("root/usr/bin/ferrowain"));
  // The libraries the binary links are those the package declares (and the C runtime).
  auto needed = runProcess({"/bin/sh", "-c", "readelf -d " + t.file("root/usr/bin/ferrowain") + " | grep NEEDED"});
  for (const char* lib : {"libpq.so.5", "libsqlite3.so.0", "libcrypto.so.3"})
    EXPECT_NE(needed.out.find(lib), std::string::npos) << lib << "\n" << needed.out;

  // Debian's own checker finds nothing to report: no error, no warning
  // (hardening, changelog, copyright, dependencies, description among them).
  if (runProcess({"/usr/bin/test", "-x", "/usr/bin/lintian"}).status != 0) {
    GTEST_SKIP() << "lintian not installed";
  }
  auto lintian = runProcess({"/usr/bin/lintian", "--no-tag-display-limit", deb});
  std::string complaints;
  std::istringstream lines(lintian.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) complaints += line + "\n";
  EXPECT_EQ(complaints, "") << lintian.out << lintian.err;
}

}  // namespace
}  // namespace ferrowain
