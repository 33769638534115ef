#include "ferrowain/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/digest.h"
#include "common/error.h"
#include "common/messages.h"
#include "common/os_error.h"
#include "common/fs.h"

namespace ferrowain {

namespace {

struct Entry {
  std::string name;
  std::string sha;
  int64_t size = 0;
};

const char* kindOf(mode_t mode) {
  const char* kind = specialFileKind(mode);
  return kind != nullptr ? kind : msg::kKindSpecialFile.text.data();
}

// Opening a pipe would block and opening a device can have effects, so
// anything that is not a regular file is refused before it is opened. A
// directory (reached through a link) is let through: reading it fails.
void refuseSpecial(const std::string& path, mode_t mode) {
  if (S_ISREG(mode) || S_ISDIR(mode)) return;
  throw Error(cat(msg::fill(msg::kPathPrefix, path), msg::fill(msg::kNotRegularFile, kindOf(mode))));
}

// Hashes the file at path, following a link. The type is checked again on
// the open descriptor, so a file swapped for a pipe in between is refused too.
FileDigest hashEntry(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw osError("stat", path, errno);
  refuseSpecial(path, st.st_mode);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) throw osError("open", path, errno);
  if (::fstat(fd.get(), &st) != 0) throw osError("stat", path, errno);
  refuseSpecial(path, st.st_mode);
  FileDigest d = fdSHA256(fd.get(), path);
  fd.close(path);
  return d;
}

std::vector<std::string> sortedNames(const std::string& dirPath) {
  DIR* d = ::opendir(dirPath.c_str());
  if (d == nullptr) throw osError("open", dirPath, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);  // NOLINT(concurrency-mt-unsafe): this stream is read by one thread
    if (e == nullptr) break;
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) throw osError("readdirent", dirPath, err);
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
  return names;
}

class Walker {
 public:
  explicit Walker(const std::string& root) : root_(root) {}

  void walk() {
    struct stat st {};
    if (::lstat(root_.c_str(), &st) != 0) throw osError("lstat", root_, errno);
    visit(root_, "", st);
  }

  std::vector<Entry> take() { return std::move(entries_); }
  std::string manifestSha() { return manifest_.finishHex(); }

 private:
  // rel is the name relative to the root ("" for the root itself).
  void visit(const std::string& path, const std::string& rel, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      for (const auto& name : sortedNames(path)) {
        std::string childPath = joinPath(path, name);
        std::string childRel = rel.empty() ? name : cat(rel, "/", name);
        struct stat cst {};
        if (::lstat(childPath.c_str(), &cst) != 0) throw osError("lstat", childPath, errno);
        visit(childPath, childRel, cst);
      }
      return;
    }
    if (!S_ISLNK(st.st_mode)) refuseSpecial(path, st.st_mode);
    FileDigest d = hashEntry(path);
    Entry e{rel.empty() ? "." : rel, d.sha256, static_cast<int64_t>(st.st_size)};
    manifest_.update(cat(e.name, " ", e.size, " ", e.sha, "\n"));
    entries_.push_back(std::move(e));
  }

  std::string root_;
  std::vector<Entry> entries_;
  Sha256 manifest_;
};

}  // namespace

Json artifactManifest(const std::string& dir) {
  return withPrefix(msg::fill(msg::kArtifactsPrefix, dir), [&] {
    Walker w(dir);
    w.walk();
    std::string sha = w.manifestSha();
    std::vector<Entry> entries = w.take();
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    Json files = Json::list();
    for (const auto& e : entries) {
      Json rec = Json::record();
      rec.add("Name", e.name).add("SHA", e.sha).add("Size", Json(static_cast<long long>(e.size)));
      files.push(std::move(rec));
    }
    Json m = Json::map();
    m.set("dir", dir);
    m.set("file_count", Json(static_cast<long long>(entries.size())));
    m.set("files", std::move(files));
    m.set("manifest_sha256", sha);
    return m;
  });
}

}  // namespace ferrowain
