// One table of the copy order proved on one target connection (inside the
// shared snapshot) against one source handle: the shape read from the
// target's catalogue as migrate reads it, both sides scanned and merged.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"
#include "ferrowain/verify/table_diff.h"
#include "sql/pg_connection.h"
#include "sql/sqlite.h"

namespace ferrowain::verify {

struct TableCheck {
  std::string table;
  int64_t sourceRows = 0;  // counted before the scans (for an error record)
  TableComparison result;
  std::string error;       // the table could not be compared
  // The error says nothing about the target's rows (no right to read them,
  // a lost connection), as against a table missing or of another shape.
  bool unchecked = false;

  bool equal() const { return error.empty() && result.equal(); }
  Json toJson() const;
};

// Never throws for the table's own failures (a table missing in the target, a
// column the source lacks, a table the role may not read): they are kept in
// error and the connection's transaction stays usable.
TableCheck checkTable(sql::PgConnection& target, sql::SqliteDb& source, const std::string& table, int64_t sourceRows,
                      std::size_t limit, const RowsRead& progress);

}  // namespace ferrowain::verify
