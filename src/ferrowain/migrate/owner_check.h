// Every owner named in the owner tables of the source must exist as a user in
// the target (the copy has filled users by then); "" and "local" are exempt.
#pragma once

#include <string>
#include <vector>

#include "sql/pg_pool.h"
#include "sql/sqlite.h"

namespace ferrowain::migrate {

// The tables whose owner column is checked, in checking order.
const std::vector<std::string>& ownerTables();

// Throws for the first table with unknown owners, naming all of them.
void checkOwners(sql::PgPool& db, sql::SqliteDb& src);

}  // namespace ferrowain::migrate
