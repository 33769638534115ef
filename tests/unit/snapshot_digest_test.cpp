#include "ferrowain/migrate/snapshot_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/digest.h"
#include "common/error.h"
#include "common/fs.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

// A million 'a': a known digest over a file of more than one read block.
constexpr const char* kMillionA = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

class SnapshotDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("snapshot.db");
    testing::writeFile(path_, std::string(1000000, 'a') + std::string(2 << 20, 'b'));
    testing::writeFile(small_ = dir_.file("small.db"), std::string(1000000, 'a'));
  }
  testing::TempDir dir_;
  std::string path_, small_;
};

// Read beside, the id is the file's digest from its start, wherever the
// held descriptor's offset was left.
TEST_F(SnapshotDigest, BesideGivesTheWholeFilesDigest) {
  UniqueFd fd(::open(small_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::lseek(fd.get(), 1234, SEEK_SET), 1234);
  migrate::SnapshotDigestBeside digest(fd.get(), small_);
  EXPECT_EQ(digest.sha256(), kMillionA);
  EXPECT_EQ(digest.sha256(), kMillionA);  // asked again, the same
}

// A read that fails reaches whoever waits for the id, every time it is asked.
TEST_F(SnapshotDigest, ReadFailureReachesTheWaiter) {
  UniqueFd fd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));  // read() on it fails
  ASSERT_TRUE(fd);
  migrate::SnapshotDigestBeside digest(fd.get(), dir_.path());
  EXPECT_THROW(digest.sha256(), Error);
  EXPECT_THROW(digest.sha256(), Error);
}

// A digest that is stopped gives nothing (never a digest of part of the
// file); one never stopped is the whole file's.
TEST_F(SnapshotDigest, StoppedDigestGivesNothing) {
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  int asked = 0;
  EXPECT_FALSE(fdSHA256Until(fd.get(), path_, [&] { return ++asked == 2; }).has_value());
  EXPECT_EQ(asked, 2);  // asked between blocks, not once for the whole file
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  auto whole = fdSHA256Until(fd.get(), path_, [] { return false; });
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->sha256, fileSHA256(path_).sha256);
  EXPECT_EQ(whole->bytes, 1000000 + (2 << 20));
}

}  // namespace
}  // namespace ferrowain
