// File-system helpers with the program's error texts: every failure is an
// Error carrying the operating system's message and the path.
#pragma once

#include <string>
#include <string_view>

namespace ferrowain {

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports a failure of close (a deferred write error).
  void close(const std::string& path);

 private:
  int fd_ = -1;
};

// mkdir -p with the given mode (before the umask); an existing directory is fine.
void makeDirs(const std::string& dir, unsigned mode = 0755);
// Throws the error makeDirs(dir) would meet, as far as the rights of this
// process and read-only storage tell, and creates nothing.
void foreseeMakeDirs(const std::string& dir);
// The directory part of path ("." when it has none), like a lexical dirname.
std::string dirName(const std::string& path);
// Lexically absolute and cleaned (relative to the current directory), links not resolved.
std::string absolutePath(const std::string& path);
// Joins a and b with one "/".
std::string joinPath(const std::string& a, const std::string& b);
// Writes data to path (created with mode before the umask, or truncated).
void writeWholeFile(const std::string& path, std::string_view data, unsigned mode = 0644);
// Writes data to a new file beside path, syncs it and renames it over path,
// then syncs the directory: path holds either what it held before or all of
// data, and a link at path is replaced, never written through. The new file
// gets mode before the umask, or exactly mode with exact (to keep the mode
// of the file it replaces). Errors name path; the new file is removed on
// every failure.
void replaceWholeFile(const std::string& path, std::string_view data, unsigned mode, bool exact = false);

// The permission bits (0777) of what path names, links followed, or
// fallback when it cannot be read.
unsigned permissionBitsOf(const std::string& path, unsigned fallback);
// A directory's bits for files of fileMode: searchable by whoever may read
// or write them, and by no one else (0600 gives 0700, 0644 gives 0755).
unsigned directoryModeFor(unsigned fileMode);
// Flushes a file's data and then its directory entry to stable storage.
void syncFileAndDir(const std::string& path);
// Flushes a directory (its entries) to stable storage.
void syncDir(const std::string& dir);

// Moves from to to, failing with EEXIST (and changing nothing) when to
// exists: renameat2(RENAME_NOREPLACE), or link and unlink where the file
// system cannot do that. Returns 0 or the errno.
int renameNoReplace(const std::string& from, const std::string& to);

// Creates a new file in dir whose name is base, six random letters or
// digits and suffix (O_EXCL, mode before the umask, close-on-exec); returns
// its descriptor and sets path. -1 with errno set on failure.
int createUniqueFile(const std::string& dir, const std::string& base, const std::string& suffix, unsigned mode,
                     std::string& path);

}  // namespace ferrowain
