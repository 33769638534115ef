// Copies one source table into the target table of the same name in a single
// target transaction: the table arrives whole or not at all. Rows that collide
// with rows already there are skipped (ON CONFLICT DO NOTHING), so the copy can
// be repeated after a run that stopped between its commit and the table's
// state record.
#pragma once

#include "checksum/chain.h"
#include "sql/pg_pool.h"
#include "sql/sqlite.h"
#include "target/target_table.h"

namespace ferrowain::target {

// The columns of t are read from the source table of the same name. The first
// failing row fails the table with "insert: " + the server's message; a source
// read error passes up unchanged. Either way nothing of this call stays in the
// target.
void copyRows(sql::PgPool& db, sql::SqliteDb& src, const TargetTable& t, RowProgress* progress = nullptr);

// copyRows reading the source in key order (the source scan's statement) and
// chaining every row as it goes: one pass yields both the copy and the
// source's count and checksum, exactly what sourceScan would have returned,
// while the client would otherwise wait on the server.
TableSum copyRowsWithChecksum(sql::PgPool& db, sql::SqliteDb& src, const TargetTable& t,
                              RowProgress* progress = nullptr);

}  // namespace ferrowain::target
