// Rows are copied with their own id values, so the sequences behind serial and
// identity columns have not moved; this sets each to the table's largest id so
// the application's next insert does not collide with a copied row.
#pragma once

#include "sql/pg_pool.h"
#include "target/target_table.h"

namespace ferrowain::target {

// The sequences are looked up after the copy: their defaults are read through
// pg_get_expr, which locks the table. A failing setval throws
// "setval <sequence>: <cause>".
void advanceSequences(sql::PgPool& db, const TargetTable& t);

}  // namespace ferrowain::target
