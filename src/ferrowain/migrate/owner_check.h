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

// The same check on the source alone, against the source's own users: the
// copy makes the target's users the source's, so a run that would fail the
// check after the copy is refused before anything is written, with the same
// message, while the fix (in the live database, then a new snapshot) still
// leaves the target empty.
void checkSourceOwners(sql::SqliteDb& src);

}  // namespace ferrowain::migrate
