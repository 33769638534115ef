/*
 * Exercises the local blob store on a real temporary directory: the creation of its root, the life
 * of one blob under a nested key, and the keys that put refuses.
 */
#include "blobstore/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/error.h"
#include "support/temp_dir.h"

namespace ferrowain::blobstore {
namespace {

TEST(StoreBlobLocal, NewLocalCreatesTheDirectoryChain) {
  testing::TempDir d;
  std::string dir = d.file("a/b/c");
  auto local = newLocal(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(local->dir(), dir);
  EXPECT_NO_THROW(newLocal(dir));  // an existing directory is fine

  // A regular file stands where a parent directory is needed, so the chain cannot be built.
  testing::writeFile(d.file("file"), "x");
  EXPECT_THROW(newLocal(d.file("file/sub")), Error);
}

TEST(StoreBlobLocal, PutGetDelete) {
  testing::TempDir d;
  auto local = newLocal(d.file("blobs"));
  // The length of 7 keeps the embedded NUL; from the bare literal the string would end at "bin".
  std::string data("bin\0ary", 7);
  EXPECT_EQ(local->put("x/y.bin", data), "x/y.bin");
  EXPECT_EQ(local->get("x/y.bin"), data);
  local->put("x/y.bin", "second");
  EXPECT_EQ(local->get("x/y.bin"), "second");
  local->remove("x/y.bin");
  EXPECT_THROW(local->get("x/y.bin"), Error);
  // Unlike get, remove accepts a key that is already gone.
  EXPECT_NO_THROW(local->remove("x/y.bin"));
  for (const char* bad : {"", "/etc/passwd", "../out", "a/../../out", "a//b", "."})
    EXPECT_THROW(local->put(bad, "x"), Error) << bad;
}

}  // namespace
}  // namespace ferrowain::blobstore
