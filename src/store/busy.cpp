#include "store/busy.h"

#include <string_view>

namespace ferrowain::store {

bool isBusy(const std::exception* err) {
  if (err == nullptr) return false;
  std::string_view m = err->what();
  return m.find("database is locked") != std::string_view::npos || m.find("SQLITE_BUSY") != std::string_view::npos;
}

}  // namespace ferrowain::store
