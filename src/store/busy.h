// Recognises an error of the embedded SQL engine saying that the database
// is busy or locked, through any prefixes that wrapped it.
#pragma once

#include <exception>

namespace ferrowain::store {

// False for no error; else true when the message contains "database is
// locked" or "SQLITE_BUSY" (case-sensitive).
bool isBusy(const std::exception* err);
inline bool isBusy(const std::exception& err) { return isBusy(&err); }

}  // namespace ferrowain::store
