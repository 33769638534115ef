// The store's test-only entry: arming the one-shot fault of the next schema
// migration, which the program itself never does.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "common/error.h"
#include "store/store.h"

namespace ferrowain::store {

struct StoreTestSeam {
  static void armMigrateFault(Store& s, Error err) {
    std::lock_guard lock(s.migrateMu_);
    s.migrateFault_ = std::move(err);
  }
  static std::optional<Error> takeMigrateFault(Store& s) { return s.takeMigrateFault(); }
};

}  // namespace ferrowain::store
