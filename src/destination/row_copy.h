// Copies one source table into the target table of the same name in a single
// target transaction: the table arrives whole or not at all. The table is
// locked against other writers first; one that holds no row is loaded with
// COPY, one that holds rows (a run that stopped between its commit and the
// table's state record, or rows put there by someone else) gets a prepared
// insert per row that skips the rows already there (ON CONFLICT DO NOTHING).
// A source row that collides under the target's key fails COPY (and so the
// table), where the per-row insert would skip it and the count check fail.
#pragma once

#include "checksum/chain.h"
#include "sql/pg_cancel.h"
#include "sql/pg_pool.h"
#include "sql/sqlite.h"
#include "destination/target_table.h"

namespace ferrowain::target {

// The columns of t are read from the source table of the same name. The first
// failing row fails the table with "insert: " + the server's message (a value
// holding a NUL byte for a column other than bytea is refused by the client,
// naming column and key); a source read error passes up unchanged. Either way
// nothing of this call stays in the target.
void copyRows(sql::PgPool& db, sql::SqliteDb& src, const TargetTable& t, RowProgress* progress = nullptr);

// copyRows reading the source in key order (the source scan's statement) and
// chaining every row as it goes: one pass yields both the copy and the
// source's count and checksum, exactly what sourceScan would have returned,
// while the client would otherwise wait on the server. cancel, when given,
// can stop the copy (which then rolls back).
TableSum copyRowsWithChecksum(sql::PgPool& db, sql::SqliteDb& src, const TargetTable& t,
                              RowProgress* progress = nullptr, sql::CancelGroup* cancel = nullptr);

}  // namespace ferrowain::target
