// The snapshot's SHA-256, its id, read on a thread of its own from the start
// of a migrate while the checks that do not need it go on (the quick
// integrity check, the source's owners, the first contacts with the target).
// What needs the id waits for it; nothing is written before it is known. A
// run that ends first stops the reading.
#pragma once

#include <string>

#include "common/worker_group.h"

namespace ferrowain::migrate {

class SnapshotDigestBeside {
 public:
  // fd is the held descriptor of the snapshot (its offset is this reader's
  // until sha256() returns); path names the file in an error.
  SnapshotDigestBeside(int fd, std::string path);
  SnapshotDigestBeside(const SnapshotDigestBeside&) = delete;
  SnapshotDigestBeside& operator=(const SnapshotDigestBeside&) = delete;

  // Waits for the digest; throws what the reading met.
  const std::string& sha256();

 private:
  int fd_;
  std::string path_;
  std::string sha256_;
  bool read_ = false;
  // Last, so that it is stopped and joined before the rest goes.
  WorkerGroup group_;
};

}  // namespace ferrowain::migrate
