/*
 * Examines paths through the file system alone: one pair of functions stats a source and refuses
 * special files, while a separate test tells whether another path would land on the source or its
 * SQLite companions.
 */
#include "source/source_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/error.h"
#include "common/messages.h"
#include "common/os_error.h"
#include "common/fs.h"

namespace ferrowain {

mode_t sourceFileMode(const std::string& path) { return sourceStat(path).st_mode; }

struct stat sourceStat(const std::string& path) {
  std::string prefix = msg::fill(msg::kSourcePrefix, path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Error cause = osError("stat", path);
    throw rewrapped(cause, prefix + cause.what());
  }
  const char* kind = specialFileKind(st.st_mode);
  if (kind != nullptr) throw Error(cat(prefix, msg::fill(msg::kNotRegularFile, kind)));
  return st;
}

namespace {

// path with the links of its directory resolved, when that directory exists.
std::string resolvedDirPath(const std::string& path) {
  char buf[PATH_MAX];
  std::string dir = dirName(path);
  std::size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == ".." || ::realpath(dir.c_str(), buf) == nullptr) return absolutePath(path);
  return joinPath(buf, base);
}

}  // namespace

bool namesSourceOrCompanion(const std::string& path, const std::string& source) {
  char buf[PATH_MAX];
  if (::realpath(source.c_str(), buf) == nullptr) return false;
  std::string real = buf;
  // Only the directory's links are resolved, so a companion that does not exist yet still matches
  // by name: with /d linking to /data, /d/a.db-wal becomes /data/a.db-wal.
  std::string target = resolvedDirPath(path);
  struct stat p {}, f {};
  bool exists = ::stat(path.c_str(), &p) == 0;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::string file = real + suffix;
    if (target == file) return true;
    // Device and inode together catch hard links and a path whose last component is itself a link,
    // which the name comparison misses.
    if (exists && ::stat(file.c_str(), &f) == 0 && f.st_dev == p.st_dev && f.st_ino == p.st_ino) return true;
  }
  return false;
}

}  // namespace ferrowain
