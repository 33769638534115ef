// A blob store on a local directory: one file per key under the root.
// Keys are relative paths of plain names; "." and ".." parts, empty parts
// and absolute keys are refused, so no key reaches outside the root.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "blobstore/blobstore.h"

namespace ferrowain::blobstore {

class Local : public Store {
 public:
  std::string put(const std::string& key, std::string_view data) override;
  std::string get(const std::string& key) override;
  void remove(const std::string& key) override;
  const std::string& dir() const { return dir_; }

 private:
  friend std::unique_ptr<Local> newLocal(const std::string& dir);
  explicit Local(std::string dir) : dir_(std::move(dir)) {}
  std::string path(const std::string& key) const;
  std::string dir_;
  std::mutex mu_;
};

// Creates dir with its missing parents (mode 0755) and returns a store rooted there.
std::unique_ptr<Local> newLocal(const std::string& dir);

}  // namespace ferrowain::blobstore
