// Owners looked up in the target's users, one statement per batch instead of
// one round trip per owner.
#pragma once

#include <string>
#include <vector>

#include "sql/pg_pool.h"

namespace ferrowain::target {

// Appends to unknown the owners that no user has, in the order given.
void collectUnknownOwners(sql::PgPool& db, const std::vector<std::string>& owners, std::vector<std::string>& unknown);

}  // namespace ferrowain::target
