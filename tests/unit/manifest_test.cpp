/*
 * Builds small file trees in a temporary directory, runs artifactManifest on them and checks the
 * returned Json: the directory as given, the file count, the file list and the digest over it. The
 * failing cases capture the error text through messageOf and compare it whole, so operation, path
 * and cause are all fixed. Each test makes its own TempDir and shares no tree with the others.
 * Inside a test the steps depend on order, because an entry that makes the manifest fail has to be
 * gone before the next cause can be seen.
 */
#include "ferrowain/manifest.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "common/digest.h"
#include "common/error.h"
#include "support/error_of.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::TempDir;

// SHA-256 of no bytes. It serves both as the digest of an empty file and as the manifest digest
// when there is no file line to hash.
const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char* kShaOfX = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";

using testing::messageOf;

// Creates one level per entry, so a parent must be listed before its children. A failed ASSERT
// here leaves only this helper, and the calling test runs on.
void mkdirs(const TempDir& t, std::initializer_list<const char*> dirs) {
  for (auto d : dirs) ASSERT_EQ(::mkdir(t.file(d).c_str(), 0755), 0) << d;
}

// The tree of the documented example: a.txt holding "x", a/b.bin empty.
void exampleTree(const TempDir& t) {
  mkdirs(t, {"art", "art/a"});
  testing::writeFile(t.file("art/a.txt"), "x");
  testing::writeFile(t.file("art/a/b.bin"), "");
}

// Takes each file's name by position, so it relies on "Name" being the first member of every
// entry.
std::vector<std::string> namesOf(const Json& m) {
  std::vector<std::string> out;
  for (const auto& f : m.at("files").items()) out.push_back(f.fields()[0].second.text());
  return out;
}

TEST(ArtifactManifest, DocumentedExample) {
  TempDir t;
  exampleTree(t);
  std::string dir = t.file("art");
  Json m = artifactManifest(dir);
  // The literal pins the digest itself. The check below rebuilds it from one line per file: name,
  // size and SHA-256 separated by spaces and ended by a newline. In the walk, directory a comes
  // before a.txt; in the list, a.txt comes first because '.' (0x2E) is less than '/' (0x2F).
  EXPECT_EQ(m.at("manifest_sha256").text(), "46eda409b13e903a54cc2dba1b656b8eb8aeed21a208ea6f06b4d1cf46ff4a9f");
  EXPECT_EQ(m.at("file_count").integer(), 2);
  // The hash follows walk order (a/ before a.txt); the list is in byte order.
  EXPECT_EQ(m.at("manifest_sha256").text(),
            sha256Hex(cat("a/b.bin 0 ", kEmptySha, "\n", "a.txt 1 ", kShaOfX, "\n")));
  // Comparing the whole text also fixes the member order, the two-space indent and the absence of
  // a final newline.
  EXPECT_EQ(toIndentedJson(m), cat("{\n"
                                   "  \"dir\": \"", dir, "\",\n"
                                   "  \"file_count\": 2,\n"
                                   "  \"files\": [\n"
                                   "    {\n"
                                   "      \"Name\": \"a.txt\",\n"
                                   "      \"SHA\": \"", kShaOfX, "\",\n"
                                   "      \"Size\": 1\n"
                                   "    },\n"
                                   "    {\n"
                                   "      \"Name\": \"a/b.bin\",\n"
                                   "      \"SHA\": \"", kEmptySha, "\",\n"
                                   "      \"Size\": 0\n"
                                   "    }\n"
                                   "  ],\n"
                                   "  \"manifest_sha256\": \"46eda409b13e903a54cc2dba1b656b8eb8aeed21a208ea6f06b4d1cf46ff4a9f\"\n"
                                   "}"));
}

TEST(ArtifactManifest, EmptyDirectoryHasNullFiles) {
  TempDir t;
  // Directories alone add nothing to the manifest, however deeply they are nested.
  mkdirs(t, {"art", "art/empty", "art/empty/deeper"});
  Json m = artifactManifest(t.file("art"));
  EXPECT_EQ(m.at("file_count").integer(), 0);
  // The value is still a list that can be iterated, but an empty one is printed as null, not as
  // [].
  EXPECT_EQ(m.at("files").kind(), Json::Kind::List);
  EXPECT_EQ(toCompactJson(m.at("files")), "null");
  EXPECT_EQ(m.at("manifest_sha256").text(), kEmptySha);
}

TEST(ArtifactManifest, NestedNamesAndTrailingSlash) {
  TempDir t;
  // These names differ first at the byte after x: '-' is 0x2D, '.' is 0x2E and '/' is 0x2F. Full
  // paths in byte order therefore give x-1/f, x.txt, x/y/z.bin, with B (0x42) ahead of them all.
  mkdirs(t, {"art", "art/x", "art/x/y", "art/x-1"});
  testing::writeFile(t.file("art/x/y/z.bin"), "zz");
  testing::writeFile(t.file("art/x-1/f"), "f");
  testing::writeFile(t.file("art/x.txt"), "t");
  testing::writeFile(t.file("art/B"), "upper sorts first");
  Json plain = artifactManifest(t.file("art"));
  EXPECT_EQ(namesOf(plain), (std::vector<std::string>{"B", "x-1/f", "x.txt", "x/y/z.bin"}));
  // The directory is reported exactly as spelled, while names are relative to it, so the spelling
  // must reach neither the names nor the digest.
  for (std::string spelled : {t.file("art/"), t.file("art//"), t.file("art/."), t.file("art/x/..")}) {
    Json other = artifactManifest(spelled);
    EXPECT_EQ(other.at("dir").text(), spelled);
    EXPECT_EQ(namesOf(other), namesOf(plain)) << spelled;
    EXPECT_EQ(other.at("manifest_sha256").text(), plain.at("manifest_sha256").text()) << spelled;
  }
}

TEST(ArtifactManifest, RootThatIsAFileIsNamedDot) {
  TempDir t;
  testing::writeFile(t.file("single"), "x");
  Json m = artifactManifest(t.file("single"));
  // A root that is itself a file has no path relative to itself, so "." takes the name's place, in
  // the hashed line too.
  EXPECT_EQ(namesOf(m), std::vector<std::string>{"."});
  EXPECT_EQ(m.at("manifest_sha256").text(), sha256Hex(cat(". 1 ", kShaOfX, "\n")));
}

TEST(ArtifactManifest, LinkToFileHashesTargetWithSizeOfLink) {
  TempDir t;
  mkdirs(t, {"art"});
  testing::writeFile(t.file("outside.bin"), "x");
  std::string target = t.file("outside.bin");
  ASSERT_EQ(::symlink(target.c_str(), t.file("art/link").c_str()), 0);
  Json m = artifactManifest(t.file("art"));
  ASSERT_EQ(m.at("file_count").integer(), 1);
  const auto& f = m.at("files").items()[0].fields();
  EXPECT_EQ(f[0].second.text(), "link");
  EXPECT_EQ(f[1].second.text(), kShaOfX);
  // Size is the length of the link's target path, while SHA comes from the target's content. The
  // content is one byte and the path is longer, so the two cannot be confused here.
  EXPECT_EQ(f[2].second.integer(), static_cast<int64_t>(target.size()));
}

TEST(ArtifactManifest, SameTreeSameHashAndEveryChangeShows) {
  TempDir t;
  exampleTree(t);
  std::string dir = t.file("art");
  std::string base = artifactManifest(dir).at("manifest_sha256").text();
  EXPECT_EQ(artifactManifest(dir).at("manifest_sha256").text(), base);
  // Each change touches as little as it can: "content" keeps the size at 1, so only the file's
  // digest can show it, and the two renames keep both content and size, so only the name can.
  struct Change {
    const char* what;
    std::function<void()> apply, undo;
  } changes[] = {
      {"content", [&] { testing::writeFile(t.file("art/a.txt"), "y"); },
       [&] { testing::writeFile(t.file("art/a.txt"), "x"); }},
      {"size", [&] { testing::writeFile(t.file("art/a.txt"), "xx"); },
       [&] { testing::writeFile(t.file("art/a.txt"), "x"); }},
      {"rename", [&] { ::rename(t.file("art/a.txt").c_str(), t.file("art/c.txt").c_str()); },
       [&] { ::rename(t.file("art/c.txt").c_str(), t.file("art/a.txt").c_str()); }},
      {"move into subdirectory", [&] { ::rename(t.file("art/a.txt").c_str(), t.file("art/a/a.txt").c_str()); },
       [&] { ::rename(t.file("art/a/a.txt").c_str(), t.file("art/a.txt").c_str()); }},
      {"new empty file", [&] { testing::writeFile(t.file("art/a/new"), ""); },
       [&] { ::unlink(t.file("art/a/new").c_str()); }},
  };
  for (const auto& c : changes) {
    c.apply();
    EXPECT_NE(artifactManifest(dir).at("manifest_sha256").text(), base) << c.what;
    c.undo();
    // The undo must bring the first digest back, which also gives the next case an unchanged tree.
    // Rewriting a.txt with the same byte is enough, so file times play no part.
    EXPECT_EQ(artifactManifest(dir).at("manifest_sha256").text(), base) << c.what;
  }
}

TEST(ArtifactManifest, FailuresNameTheDirectoryAndTheCause) {
  TempDir t;
  mkdirs(t, {"art", "real"});
  testing::writeFile(t.file("real/f"), "f");
  ASSERT_EQ(::symlink(t.file("real").c_str(), t.file("dirlink").c_str()), 0);
  std::string missing = t.file("missing");
  // The message nests from outside in: the directory asked for, then the failing call with its
  // path, then the system's text.
  EXPECT_EQ(messageOf([&] { artifactManifest(missing); }),
            cat("artifacts ", missing, ": lstat ", missing, ": No such file or directory"));
  // A link given as the directory is looked at as itself: a file that cannot be read.
  EXPECT_EQ(messageOf([&] { artifactManifest(t.file("dirlink")); }),
            cat("artifacts ", t.file("dirlink"), ": read ", t.file("dirlink"), ": Is a directory"));

  // The link itself exists, so only following it fails, and the message therefore names stat where
  // the missing root above names lstat.
  ASSERT_EQ(::symlink("nowhere", t.file("art/dangling").c_str()), 0);
  EXPECT_EQ(messageOf([&] { artifactManifest(t.file("art")); }),
            cat("artifacts ", t.file("art"), ": stat ", t.file("art/dangling"), ": No such file or directory"));
  ::unlink(t.file("art/dangling").c_str());

  // A link to a directory is not descended into: real/f never appears, and the link is read like a
  // file, which the system refuses.
  ASSERT_EQ(::symlink(t.file("real").c_str(), t.file("art/inner").c_str()), 0);
  EXPECT_EQ(messageOf([&] { artifactManifest(t.file("art")); }),
            cat("artifacts ", t.file("art"), ": read ", t.file("art/inner"), ": Is a directory"));
}

TEST(ArtifactManifest, UnreadableEntriesStopTheManifest) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  TempDir t;
  mkdirs(t, {"art", "art/closed"});
  testing::writeFile(t.file("art/secret"), "s");
  ::chmod(t.file("art/secret").c_str(), 0);
  // At this point closed can still be listed, so secret is the only entry that can fail.
  EXPECT_EQ(messageOf([&] { artifactManifest(t.file("art")); }),
            cat("artifacts ", t.file("art"), ": open ", t.file("art/secret"), ": Permission denied"));
  ::unlink(t.file("art/secret").c_str());
  ::chmod(t.file("art/closed").c_str(), 0);
  // With secret removed, the unlistable directory is the only cause left. It stops the manifest
  // instead of counting as empty.
  EXPECT_EQ(messageOf([&] { artifactManifest(t.file("art")); }),
            cat("artifacts ", t.file("art"), ": open ", t.file("art/closed"), ": Permission denied"));
}

// Pipes, sockets and devices are refused by name and never opened: opening a
// pipe without a writer would block the command for good.
TEST(ArtifactManifest, SpecialFilesAreRefusedNotOpened) {
  TempDir t;
  mkdirs(t, {"art"});
  testing::writeFile(t.file("art/a.bin"), "a");
  std::string fifo = t.file("art/pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(messageOf([&] { artifactManifest(t.file("art")); }),
            cat("artifacts ", t.file("art"), ": ", fifo, ": not a regular file (named pipe)"));
  // Given as the root, the pipe appears twice in the message: as the directory asked for and as
  // the refused entry.
  EXPECT_EQ(messageOf([&] { artifactManifest(fifo); }), cat("artifacts ", fifo, ": ", fifo, ": not a regular file (named pipe)"));
  ::unlink(fifo.c_str());

  // The pipe lies outside the tree and is reached through a link. The type is judged after
  // following the link, but the message names the link's own path.
  ASSERT_EQ(::mkfifo(t.file("elsewhere").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(t.file("elsewhere").c_str(), t.file("art/to-pipe").c_str()), 0);
  EXPECT_EQ(messageOf([&] { artifactManifest(t.file("art")); }),
            cat("artifacts ", t.file("art"), ": ", t.file("art/to-pipe"), ": not a regular file (named pipe)"));
  ::unlink(t.file("art/to-pipe").c_str());

  ASSERT_EQ(::symlink("/dev/null", t.file("art/null").c_str()), 0);
  EXPECT_EQ(messageOf([&] { artifactManifest(t.file("art")); }),
            cat("artifacts ", t.file("art"), ": ", t.file("art/null"), ": not a regular file (character device)"));
  ::unlink(t.file("art/null").c_str());

  std::string sock = t.file("art/s");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array. The strict comparison leaves room for the final zero byte,
  // which the zeroed addr already holds.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  // Binding is what creates the socket's entry in the directory; the descriptor alone would leave
  // nothing for the walk to find.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(messageOf([&] { artifactManifest(t.file("art")); }),
            cat("artifacts ", t.file("art"), ": ", sock, ": not a regular file (socket)"));
  ::close(fd);
}

}  // namespace
}  // namespace ferrowain
