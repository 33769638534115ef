/*
 * Tests an exception's SQLite code; a null pointer or another exception type fails the cast and
 * gives false.
 */
#include "store/busy.h"

#include <sqlite3.h>

#include "common/error.h"

namespace ferrowain::store {

bool isBusy(const std::exception* err) {
  const auto* e = dynamic_cast<const Error*>(err);
  if (e == nullptr) return false;
  return e->sqlitePrimaryCode() == SQLITE_BUSY;
}

}  // namespace ferrowain::store
