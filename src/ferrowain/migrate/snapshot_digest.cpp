/*
 * A worker started by the constructor fills sha256_, which the caller reads only after the join,
 * so the string needs no lock.
 */
#include "ferrowain/migrate/snapshot_digest.h"

#include <utility>

#include "source/source.h"

namespace ferrowain::migrate {

SnapshotDigestBeside::SnapshotDigestBeside(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  group_.start([this] {
    if (auto d = heldSourceSHA256Until(fd_, path_, [this] { return group_.stopped(); })) sha256_ = std::move(d->sha256);
  });
}

const std::string& SnapshotDigestBeside::sha256() {
  if (!read_) {
    group_.join();
    read_ = true;
  }
  return sha256_;
}

}  // namespace ferrowain::migrate
