// Copies one source table into the target table of the same name in a single
// target transaction: the table arrives whole or not at all. Rows that collide
// with rows already there are skipped (ON CONFLICT DO NOTHING), so the copy can
// be repeated after a run that stopped between its commit and the table's
// state record.
#pragma once

#include <string>
#include <vector>

#include "ferrowain/checksum.h"

namespace ferrowain {
class RowProgress;
}

namespace ferrowain::sql {
class PgPool;
class SqliteDb;
}  // namespace ferrowain::sql

namespace ferrowain::migrate {

// The insert prepared once per table: INSERT INTO "t" (cols) VALUES ($1,...) ON CONFLICT DO NOTHING.
std::string insertStatement(const std::string& table, const std::vector<std::string>& cols);

// The first failing row fails the table with "insert: " + the server's
// message; a source read error passes up unchanged. Either way nothing of this
// call stays in the target.
void copyRows(sql::PgPool& db, sql::SqliteDb& src, const std::string& table, const std::vector<std::string>& cols,
              RowProgress* progress = nullptr);

// copyRows reading the source in key order (the source scan's statement) and
// chaining every row as it goes: one pass yields both the copy and the
// source's count and checksum, exactly what sourceScan would have returned,
// while the client would otherwise wait on the server.
TableSum copyRowsWithChecksum(sql::PgPool& db, sql::SqliteDb& src, const std::string& table,
                              const std::vector<std::string>& cols, const std::vector<std::string>& keys,
                              const BoolSet& bools, RowProgress* progress = nullptr);

}  // namespace ferrowain::migrate
