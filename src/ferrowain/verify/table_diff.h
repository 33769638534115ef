// One table compared row by row: the source and the target read in key order
// side by side, each side's rows chained exactly as migrate chains them (so
// the counts and checksums are migrate's), and the two streams merged on the
// key to name the rows that differ. Only the current row of each side is
// held, whatever the table's size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "checksum/bool_rule.h"
#include "checksum/chain.h"
#include "checksum/value_form.h"
#include "common/json.h"
#include "values/row_stream.h"
#include "sql/sqlite.h"
#include "values/value.h"

namespace ferrowain::verify {

struct RowDifference {
  enum class Kind { MissingInTarget, ExtraInTarget, ValuesDiffer, KeyOrder };
  Kind kind = Kind::ValuesDiffer;
  // The key columns and their canonical values.
  std::vector<std::pair<std::string, sql::Value>> key;
  // The columns whose canonical values differ (ValuesDiffer only).
  std::vector<std::string> columns;
};

// The report's word for a kind: missing_in_target, extra_in_target,
// values_differ, key_order.
const char* kindName(RowDifference::Kind kind);

struct TableComparison {
  TableSum source;
  TableSum target;
  // The first differences in key order, at most the limit given.
  std::vector<RowDifference> differences;
  // All differences of each kind, listed or not.
  int64_t missingInTarget = 0;
  int64_t extraInTarget = 0;
  int64_t valuesDiffer = 0;
  // A side returned a key lower than the one before it, so rows cannot be
  // paired: the differences and counts are dropped and one KeyOrder entry
  // names the key where it showed; the checksums still cover every row.
  bool keyOrderBroken = false;

  bool equal() const { return source == target; }
};

// Called every few thousand rows with the source rows read so far.
using RowsRead = std::function<void(int64_t)>;

// Reads both statements to their end. source must be the scan statement on
// the SQLite side and target the same scan on the target (text keys in byte
// order), both over columns ordered by keys. Each source row is brought into
// the target's form first, as migrate's scan does (a value the target could
// not hold throws, as there). Read errors throw.
TableComparison compareTable(sql::SqliteStmt& source, sql::RowStream& target, const std::vector<std::string>& columns,
                             const std::vector<std::string>& keys, const BoolSet& bools, const RowForm& form,
                             std::size_t limit, const RowsRead& progress = nullptr);

// A difference as a report record: kind, key (column to value), columns.
Json toJson(const RowDifference& d);

}  // namespace ferrowain::verify
