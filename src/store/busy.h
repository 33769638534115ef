// Recognises an error of the embedded SQL engine saying that the database
// is busy or locked, by its result code, through any prefixes that wrapped it.
#pragma once

#include <exception>

namespace ferrowain::store {

// False for no error; else true for a SQLite error whose primary result code
// is SQLITE_BUSY ("database is locked", whatever the extended code).
bool isBusy(const std::exception* err);
inline bool isBusy(const std::exception& err) { return isBusy(&err); }

}  // namespace ferrowain::store
