// The table an operator at a terminal gets at the end of a migrate run, as
// loaders print it: one row per table (rows, time, rows per second, state),
// the totals and where the report went. Columns are aligned by display
// width, so it stays straight with Chinese headings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferrowain {

struct SummaryRow {
  std::string table;
  int64_t rows = 0;
  double seconds = 0;
  std::string state;
};

// reportPath empty: the report went to standard output. Every row is a
// table the run verified. columns: the terminal's width, which every line
// then fits in (less important columns dropped first); 0 leaves it as is.
std::string runSummary(const std::vector<SummaryRow>& rows, double totalSeconds, const std::string& reportPath,
                       int columns = 0);

}  // namespace ferrowain
