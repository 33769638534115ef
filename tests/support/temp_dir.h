// A fresh directory under /tmp, removed with everything in it on destruction.
#pragma once

#include <set>
#include <string>

namespace ferrowain::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes data to path, creating or truncating it.
void writeFile(const std::string& path, const std::string& data);
std::string readFile(const std::string& path);
// The names in a directory, "." and ".." left out (empty when it cannot be read).
std::set<std::string> namesIn(const std::string& dir);

}  // namespace ferrowain::testing
