// What the identity guard asks the target beyond its control tables.
#pragma once

#include <cstdint>

#include "sql/pg_pool.h"

namespace ferrowain::target {

// Rows in the target's copyOrder tables, summed; a table the target lacks counts 0.
int64_t businessRows(sql::PgPool& db);

}  // namespace ferrowain::target
