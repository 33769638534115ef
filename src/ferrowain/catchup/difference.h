// The change between two snapshots of one table: one merge of their scans,
// both read in key order by the same statement. A row only in the newer is
// an insert, one only in the older a delete, one under the same key in both
// but with another canonical row an update. Only the current row of each
// side is held, whatever the table's size; what changed goes to a sink as
// it is found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checksum/bool_rule.h"
#include "checksum/chain.h"
#include "checksum/value_form.h"
#include "values/row_stream.h"
#include "values/value.h"

namespace ferrowain::catchup {

struct ChangeCounts {
  int64_t inserted = 0;
  int64_t updated = 0;
  int64_t deleted = 0;
  bool any() const { return inserted + updated + deleted > 0; }
  bool operator==(const ChangeCounts&) const = default;
};

struct TableDifference {
  ChangeCounts counts;
  // The newer side's count and checksum, chained as migrate chains its
  // source (every row in the target's form): what the target must give
  // once the change is applied.
  TableSum newer;
};

// Receives each change as the merge finds it, rows as the snapshot holds
// them (before the target's form). The views live only during the call.
class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  virtual void deleted(const std::vector<sql::ValueView>& olderRow) = 0;
  // inserted is false for an update.
  virtual void upserted(const std::vector<sql::ValueView>& newerRow, bool inserted) = 0;
};

// Reads both streams to their end; columns ordered by keys in both. form
// brings each row into the target's form for the comparison and the chain
// (a value the target could not hold throws, as in migrate). sink may be
// null when only the counts are wanted. A side that goes backwards in key
// order throws: its rows could not be paired.
TableDifference diffTable(sql::RowStream& older, sql::RowStream& newer, const std::vector<std::string>& columns,
                          const std::vector<std::string>& keys, const BoolSet& bools, const RowForm& form,
                          ChangeSink* sink);

}  // namespace ferrowain::catchup
