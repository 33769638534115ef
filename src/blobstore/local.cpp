/*
 * Keeps each blob as a file: put writes a temporary file and renames it into place, get reads the
 * whole file, and remove unlinks it. All three first turn the key into a path, which throws on a
 * refused key before the mutex is taken, and then hold that mutex during their file work, so calls
 * on one store run one at a time.
 */
#include "blobstore/local.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/messages.h"
#include "common/os_error.h"
#include "common/fs.h"

namespace ferrowain::blobstore {

std::unique_ptr<Local> newLocal(const std::string& dir) {
  makeDirs(dir, 0755);
  return std::unique_ptr<Local>(new Local(dir));
}

std::string Local::path(const std::string& key) const {
  if (key.empty() || key.front() == '/') throw Error(msg::fill(msg::kBlobKeyNotRelative, quoteText(key)));
  std::size_t i = 0;
  // The bound includes key.size() so that a trailing slash is seen: "a/" yields the parts "a" and
  // "", and the empty one is refused.
  while (i <= key.size()) {
    std::size_t j = key.find('/', i);
    if (j == std::string::npos) j = key.size();
    std::string_view part(key.data() + i, j - i);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos)
      throw Error(msg::fill(msg::kBlobKeyNotRelative, quoteText(key)));
    i = j + 1;
  }
  return joinPath(dir_, key);
}

std::string Local::put(const std::string& key, std::string_view data) {
  std::string p = path(key);
  std::lock_guard lock(mu_);
  makeDirs(dirName(p), 0755);
  // Written beside the final name and renamed, so a reader never sees half a blob.
  std::string tmp = p + ".tmp";
  writeWholeFile(tmp, data, 0644);
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    // Saved first, because the unlink below may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    throw osError("rename", p, err);
  }
  return key;
}

std::string Local::get(const std::string& key) {
  std::string p = path(key);
  std::lock_guard lock(mu_);
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw osError("open", p);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw osError("read", p);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void Local::remove(const std::string& key) {
  std::string p = path(key);
  std::lock_guard lock(mu_);
  // A file that is already gone counts as removed.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw osError("remove", p);
}

}  // namespace ferrowain::blobstore
