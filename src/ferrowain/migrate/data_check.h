// The snapshot held against what the newest schema makes the target refuse,
// before anything is written: every foreign key among the copied tables (a
// row whose parent the target will not hold), NULL in a primary-key or NOT
// NULL column, an index entry wider than a btree index takes, and every value
// the copy would refuse or the server would not take (a storage class its
// column cannot give back, a NUL byte, a number outside its column's range,
// a text that is not UTF-8 on a UTF8 target). It reads the snapshot only, on
// one reader per job, one table or foreign key at a time.
//
// An index entry is measured as the server builds it. A value the server
// would try to compress makes the measure uncertain: such a row is reported
// as one that may be refused, and does not stop a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sql/sqlite.h"

namespace ferrowain::migrate {

// One rule of the target on one table and the rows that break it.
struct DataProblemGroup {
  std::string table;
  std::string rule;           // the constraint or column, as the line names it
  bool certain = true;        // false: the server may still take these rows
  int64_t total = 0;          // rows breaking it
  std::string first;              // the first of them: "<key>：<what is wrong>"
  std::vector<std::string> rows;  // the first `limit` of them
};

struct DataProblems {
  std::vector<DataProblemGroup> groups;  // by table in copy order, then rule
  int64_t refused() const;               // rows the target will certainly refuse
  int64_t uncertain() const;             // rows it may refuse
};

struct DataCheckOptions {
  int jobs = 1;                // readers at once
  std::size_t limit = 10;      // rows kept per group
  bool utf8Target = true;      // the target stores UTF8 (SQL_ASCII takes any bytes)
  int64_t blockSize = 8192;    // the server's page size, which bounds an index entry
};

// Opens another reader of the same snapshot, in a read transaction of its own.
using SnapshotReaderFactory = std::function<sql::SqliteDb()>;

// Checks the copied tables the snapshot has (tables, in copy order) on
// first and, with jobs > 1, on readers from more. Read errors are thrown.
DataProblems checkSnapshotData(sql::SqliteDb& first, const SnapshotReaderFactory& more,
                               const std::vector<std::string>& tables, const DataCheckOptions& options);

// The one line migrate refuses with when some row will be refused (the
// first such problem and how many there are), "" when none will be.
std::string dataRefusal(const DataProblems& problems);
// Throws that line, if there is one.
void refuseDataProblems(const DataProblems& problems);

}  // namespace ferrowain::migrate
