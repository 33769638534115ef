#include "ferrowain/report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "common/error.h"
#include "common/messages.h"
#include "common/os_error.h"
#include "common/fs.h"
#include "source/source_file.h"

namespace ferrowain {

void writeStdout(std::string_view text) {
  // A report that did not reach its reader is a failure, not a success
  // (a full disk behind a redirection, a closed pipe).
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    throw osError("write", "/dev/stdout");
}

unsigned reportModeFor(const std::string& source) { return permissionBitsOf(source, 0600); }

void refuseReportOverSource(const std::string& outPath, const std::string& source) {
  if (!outPath.empty() && namesSourceOrCompanion(outPath, source)) throw Error(msg::fill(msg::kReportIsSource));
}

namespace {

// A destination to write into rather than replace: a device, a pipe, a
// socket, or a link to one, and the descriptor links (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N), which stand for an open file of the process.
// Replacing those would put a regular file where the system keeps its own.
bool writesThrough(const std::string& path, const struct stat& link) {
  struct stat target {};
  if (!S_ISLNK(link.st_mode)) return !S_ISREG(link.st_mode) && !S_ISDIR(link.st_mode);
  if (::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode)) return true;
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  std::string text = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  std::string dir = ::realpath(dirName(path).c_str(), buf) ? std::string(buf) : "";
  return text.rfind("/proc/", 0) == 0 || dir.rfind("/proc/", 0) == 0;
}

// The nearest directory a report at path would be written in: its parent,
// or, when that does not exist yet (writeReport creates it), the closest
// ancestor that does. Throws what creating the missing ones would meet.
std::string existingDirOf(const std::string& path) {
  std::string dir = dirName(path);
  for (;;) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw osError("mkdir", dirName(path), ENOTDIR);
      return dir;
    }
    if (errno != ENOENT && errno != ENOTDIR) throw osError("stat", dir, errno);
    std::string up = dirName(dir);
    if (up == dir) throw osError("stat", dir, ENOENT);
    dir = up;
  }
}

// Writes a scratch file of a report's size in dir, syncs and removes it: a
// read-only directory, a missing right or a full disk fails here as the
// report itself would, named by the report's path.
void probeWrite(const std::string& dir, const std::string& outPath) {
  std::string temp;
  UniqueFd fd(createUniqueFile(dir, ".ferrowain-report.", ".probe", 0600, temp));
  if (!fd) throw osError("open", outPath, errno);
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{temp};
  // Larger than the report of a whole run, so a disk that takes this takes it.
  std::string block(std::size_t{64} * 1024, ' ');
  for (std::size_t done = 0; done < block.size();) {
    ssize_t n = ::write(fd.get(), block.data() + done, block.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw osError("write", outPath, n < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) throw osError("write", outPath, errno);
  fd.close(outPath);
}

}  // namespace

void checkReportPlace(const std::string& outPath) {
  if (outPath.empty()) return;
  withPrefix(msg::kReportPlaceUnusable.text, [&] {
    struct stat st {};
    if (::lstat(outPath.c_str(), &st) != 0) {
      // Not there, or a file where a directory of the path should be,
      // which creating the directories meets.
      if (errno != ENOENT && errno != ENOTDIR) throw osError("lstat", outPath, errno);
      probeWrite(existingDirOf(outPath), outPath);
    } else if (S_ISDIR(st.st_mode)) {
      throw osError("open", outPath, EISDIR);
    } else if (writesThrough(outPath, st)) {
      // A device or pipe is written into at the end; opening a pipe now
      // would wait for its reader.
      return;
    } else {
      probeWrite(existingDirOf(outPath), outPath);
    }
  });
}

void writeReport(const Json& report, const std::string& outPath, unsigned mode) {
  std::string text = toIndentedJson(report);
  text += '\n';
  if (outPath.empty()) {
    writeStdout(text);
    return;
  }
  makeDirs(dirName(outPath), directoryModeFor(mode));
  struct stat st {};
  bool exists = ::lstat(outPath.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw osError("open", outPath, EISDIR);
  if (exists && writesThrough(outPath, st)) {
    writeWholeFile(outPath, text, mode);
  } else if (!exists) {
    replaceWholeFile(outPath, text, mode);
  } else {
    // A regular file or a link to one: replaced whole, so a failure keeps
    // the earlier report and a link never leads the report elsewhere. The
    // report it replaces keeps its mode: someone chose it.
    replaceWholeFile(outPath, text, permissionBitsOf(outPath, mode), true);
  }
}

}  // namespace ferrowain
