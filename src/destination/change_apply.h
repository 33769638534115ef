// The statements that bring one target table from an older snapshot's rows
// to a newer one's, on a connection inside the caller's transaction: the
// caller orders the tables (deletes children first, inserts parents first)
// and commits or rolls back the whole. Rows come as the snapshot holds them
// and take the target's form first, as the copy's do; they are sent in
// libpq's pipeline mode, so no round trip is paid per row.
#pragma once

#include <cstdint>

#include "sql/pg_connection.h"
#include "values/row_stream.h"
#include "destination/target_table.h"

namespace ferrowain::target {

// Deletes the row under each given row's key (for a table without a primary
// key: one row equal in every column). Returns the rows read. A failing
// statement throws "delete: <server's message>".
int64_t deleteRows(sql::PgConnection& conn, const TargetTable& t, sql::RowStream& rows);

// Inserts each row, or where its key is already there makes that row equal
// to it in every copied column. Returns the rows read. A failing statement
// throws "insert: <server's message>".
int64_t upsertRows(sql::PgConnection& conn, const TargetTable& t, sql::RowStream& rows);

// Whether the table has a primary key (otherwise its rows are told apart by
// every column).
bool hasPrimaryKey(sql::PgConnection& conn, const std::string& table);

}  // namespace ferrowain::target
