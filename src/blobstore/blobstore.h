// Blob store: named byte strings kept outside the database.
#pragma once

#include <string>
#include <string_view>

namespace ferrowain::blobstore {

class Store {
 public:
  virtual ~Store() = default;
  // Stores data under key and returns the key it is kept under.
  virtual std::string put(const std::string& key, std::string_view data) = 0;
  virtual std::string get(const std::string& key) = 0;
  virtual void remove(const std::string& key) = 0;
};

}  // namespace ferrowain::blobstore
