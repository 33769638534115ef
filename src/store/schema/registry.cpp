#include "store/schema/registry.h"

#include "store/schema/versions.h"

namespace ferrowain::store {

const std::vector<Migration>& migrations() {
  // Built on first use (thread-safe static), in version order, and never
  // touched again: every reader sees the same immutable list.
  static const std::vector<Migration> all = [] {
    std::vector<Migration> out;
    out.reserve(25);
    schema::appendBaselineVersions(out);
    schema::appendAccountSearchVersions(out);
    schema::appendExtensionVersions(out);
    schema::appendCoordinationVersions(out);
    return out;
  }();
  return all;
}

}  // namespace ferrowain::store
