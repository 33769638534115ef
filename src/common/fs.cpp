/*
 * Wraps POSIX file calls so that most failures surface as an error naming the operation and the
 * path. Path helpers work on the text alone, apart from asking for the current directory, and the
 * directory, write and sync helpers build on them. Replacing a file combines several: a uniquely
 * named file is created beside the target, filled, synced and renamed, then the directory is
 * synced. The unique-file and no-replace helpers report through errno values instead of throwing,
 * so their callers must check the result.
 */
#include "common/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "common/os_error.h"

namespace ferrowain {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

// Gives up ownership before closing, so the destructor cannot close the same number again when
// this throws; by then another thread could have been handed it for a different file. An empty
// object is left alone.
void UniqueFd::close(const std::string& path) {
  int f = release();
  if (f >= 0 && ::close(f) != 0) throw osError("close", path, errno);
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// Trailing slashes are skipped first and repeated separators collapse: "a//b/" gives "a", "/a"
// gives "/", and "a" or an empty path gives ".".
std::string dirName(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string absolutePath(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    std::vector<char> buf(PATH_MAX);
    if (::getcwd(buf.data(), buf.size()) == nullptr) throw osError("getwd", ".", errno);
    full = joinPath(buf.data(), path);
  }
  // Clean lexically: drop "." and empty parts, resolve ".." against what precedes it.
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The bound is inclusive so that the last part, which has no slash after it, ends the loop by
  // moving i past the size. A ".." at the root has nothing to drop: "/a/../../b" becomes "/b".
  while (i <= full.size()) {
    std::size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

void makeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty() || dir == ".") return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw osError("mkdir", dir, ENOTDIR);
  }
  std::string parent = dirName(dir);
  // Parents come first. The recursion ends at an existing directory or at ".", and the comparison
  // stops it at "/", which is its own parent.
  if (parent != dir) makeDirs(parent, mode);
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have created the directory since the stat above, which counts as
    // success. The errno was saved because this second stat can overwrite it.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw osError("mkdir", dir, err);
  }
}

void foreseeMakeDirs(const std::string& dir) {
  if (dir.empty() || dir == ".") return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw osError("mkdir", dir, ENOTDIR);
  }
  std::string parent = dirName(dir);
  // Checking ancestors first makes the error name the topmost directory that cannot be created,
  // the one where makeDirs would stop.
  if (parent != dir) foreseeMakeDirs(parent);
  // mkdir writes into the parent and searches it; access() answers for this
  // process's rights and says EROFS for read-only storage. A parent still
  // missing would be made by this process, so nothing more is known of it.
  if (::stat(parent.c_str(), &st) == 0 && ::access(parent.c_str(), W_OK | X_OK) != 0)
    throw osError("mkdir", dir, errno);
}

namespace {

// A write may accept only part of the data, so the loop advances by what was taken and retries
// after a signal.
void writeAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw osError("write", path, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string baseOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end - 1);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
}

}  // namespace

void writeWholeFile(const std::string& path, std::string_view data, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) throw osError("open", path, errno);
  writeAll(fd.get(), data, path);
  fd.close(path);
}

// The new file must be in the same directory, since rename cannot cross file systems.
void replaceWholeFile(const std::string& path, std::string_view data, unsigned mode, bool exact) {
  std::string dir = dirName(path), temp;
  UniqueFd fd(createUniqueFile(dir, baseOf(path) + ".", ".partial", mode, temp));
  if (!fd) throw osError("open", path, errno);
  try {
    // Creation applies the umask, so 0664 under umask 022 yields 0644; fchmod ignores the umask
    // and sets the exact bits.
    if (exact && ::fchmod(fd.get(), mode & 07777) != 0) throw osError("chmod", path, errno);
    writeAll(fd.get(), data, path);
    // The data must reach storage before the rename, or a crash could leave the name pointing at
    // incomplete contents.
    if (::fsync(fd.get()) != 0) throw osError("write", path, errno);
    fd.close(path);
    if (::rename(temp.c_str(), path.c_str()) != 0) throw osError("rename", path, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // Outside the try block because the temporary name is gone by now: an error from here means the
  // new contents are already in place.
  syncDir(dir);
}

void syncFileAndDir(const std::string& path) {
  {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw osError("open", path, errno);
    if (::fsync(fd.get()) != 0) throw osError("fsync", path, errno);
    fd.close(path);
  }
  syncDir(dirName(path));
}

void syncDir(const std::string& dir) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) throw osError("open", dir, errno);
  if (::fsync(dfd.get()) != 0) throw osError("fsync", dir, errno);
  dfd.close(dir);
}

int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // No RENAME_NOREPLACE on this file system: a hard link cannot replace
  // anything either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

unsigned permissionBitsOf(const std::string& path, unsigned fallback) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fallback;
  return st.st_mode & 0777;
}

unsigned directoryModeFor(unsigned fileMode) {
  unsigned mode = fileMode & 0777;
  // Visits owner, group and others in turn, adding the execute bit where read or write is set:
  // 0640 gives 0750.
  for (unsigned shift : {6u, 3u, 0u})
    if (mode & (06u << shift)) mode |= 01u << shift;
  return mode;
}

int createUniqueFile(const std::string& dir, const std::string& base, const std::string& suffix, unsigned mode,
                     std::string& path) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[6];
    if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return -1;
    std::string name = base;
    // Subtracting 1 leaves out the terminating NUL, so the index stays within 62 characters; a
    // byte of 200 picks index 14, "o".
    for (unsigned char c : r) name.push_back(kLetters[c % (sizeof kLetters - 1)]);
    std::string candidate = joinPath(dir, name + suffix);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      path = candidate;
      return fd;
    }
    // Only a name collision is worth another try; other errors would just repeat.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace ferrowain
