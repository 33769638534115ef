// The statement texts built around table and column names, for both drivers.
// Every name is quoted by quoteName; nothing else is spliced into a text.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace ferrowain::sql {

// SELECT COUNT(*) FROM "table".
std::string countStatement(const std::string& table);

// SELECT cols FROM "table", in whatever order the database reads them.
std::string selectStatement(const std::string& table, const std::vector<std::string>& columns);

// The scan statement: SELECT cols FROM "table" ORDER BY keys. Keys named in
// byteOrderKeys are ordered with COLLATE "C".
std::string scanStatement(const std::string& table, const std::vector<std::string>& columns,
                          const std::vector<std::string>& keys, const std::set<std::string>& byteOrderKeys = {});

// The insert prepared once per table: INSERT INTO "t" (cols) VALUES ($1,...) ON CONFLICT DO NOTHING.
std::string insertStatement(const std::string& table, const std::vector<std::string>& columns);

// Makes the open transaction a read-only REPEATABLE READ one on an exported
// snapshot; it must come before any query of that transaction.
std::string joinSnapshotStatement(const std::string& snapshotID);

// COPY "table" (cols) FROM STDIN, in the text format.
std::string copyInStatement(const std::string& table, const std::vector<std::string>& columns);

}  // namespace ferrowain::sql
