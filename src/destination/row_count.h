// A target table's row count, counted by the server without sending the rows.
#pragma once

#include <cstdint>
#include <string>

#include "sql/pg_pool.h"

namespace ferrowain::target {

// Errors pass up unchanged.
int64_t targetRowCount(sql::PgPool& db, const std::string& table);

}  // namespace ferrowain::target
