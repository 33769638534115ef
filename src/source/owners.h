// The owners a source table names, for the check that each exists as a user
// in the target. "" and "local" belong to no user and are left out.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sql/sqlite.h"

namespace ferrowain {

// Calls each with every distinct owner of the table's owner column (an
// integer owner as its decimal text); read errors pass up unchanged.
void forEachOwner(sql::SqliteDb& src, const std::string& table, const std::function<void(std::string)>& each);

// The distinct owners of the table (as forEachOwner gives them) that no row
// of the source's own users has, compared as texts as the target compares
// them; every owner when the source has no users table.
std::vector<std::string> ownersWithoutUser(sql::SqliteDb& src, const std::string& table);

}  // namespace ferrowain
