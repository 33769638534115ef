// The boolean rule shared by the copy and both scans: SQLite keeps booleans as
// integers (or anything else a writer put there), PostgreSQL as booleans. A
// source value in a boolean column is read as the boolean it stands for, so
// a faithful copy gives the same canonical row on both sides.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "values/value.h"

namespace ferrowain {

// Names of the columns whose values are booleans in the target.
using BoolSet = std::set<std::string, std::less<>>;

// The boolean a source value stands for in a boolean column: a boolean as it
// is, an integer when non-zero, everything else (NULL, real, text, blob) false.
bool sqliteBool(const sql::ValueView& v);

// The canonical value: booleans per sqliteBool in a boolean column, a byte
// string as its Base64 text elsewhere, anything else unchanged.
sql::Value normalize(const sql::Value& v, bool isBool);

}  // namespace ferrowain
