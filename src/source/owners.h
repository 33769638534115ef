// The owners a source table names, for the check that each exists as a user
// in the target. "" and "local" belong to no user and are left out.
#pragma once

#include <functional>
#include <string>

#include "sql/sqlite.h"

namespace ferrowain {

// Calls each with every distinct owner of the table's owner column (an
// integer owner as its decimal text); read errors pass up unchanged.
void forEachOwner(sql::SqliteDb& src, const std::string& table, const std::function<void(std::string)>& each);

}  // namespace ferrowain
