// Rows are copied with their own id values, so the sequences behind serial and
// identity columns have not moved; this sets each to the table's largest id so
// the application's next insert does not collide with a copied row.
#pragma once

#include <string>
#include <vector>

#include "sql/pg_connection.h"
#include "sql/pg_pool.h"
#include "destination/target_table.h"

namespace ferrowain::target {

struct SerialColumn {
  std::string column, sequence;
};

// The serial and identity columns of table in name order, each with its
// sequence as pg_get_serial_sequence names it.
std::vector<SerialColumn> serialColumns(sql::PgConnection& conn, const std::string& table);

// The sequences are looked up after the copy: their defaults are read through
// pg_get_expr, which locks the table. A failing setval throws
// "setval <sequence>: <cause>".
void advanceSequences(sql::PgPool& db, const TargetTable& t);
// The same on one connection, inside whatever transaction it holds (so the
// largest id is the one that transaction sees).
void advanceSequences(sql::PgConnection& conn, const TargetTable& t);

}  // namespace ferrowain::target
