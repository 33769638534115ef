// What one verify run found and the report it writes of it: every table's
// comparison, the target's tables with rows the source does not have, the
// sequences behind their columns or unread, and the summary whose "equal"
// decides the exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "destination/target_survey.h"
#include "ferrowain/verify/table_check.h"

namespace ferrowain::verify {

struct Findings {
  std::string snapshotID, startedAt;
  int64_t schemaVersion = 0;
  int64_t sourceRows = 0;
  std::vector<TableCheck> checks;  // in copy order
  std::vector<target::TableRows> beyond;
  std::vector<target::RowsLeftBehind> leftBehind;
  std::vector<target::SequenceState> sequences;
};

struct Tally {
  std::size_t equal = 0, differ = 0, failed = 0, beyond = 0, behind = 0, unchecked = 0;
  // Of the failed tables, those that could not be read (no right, say).
  std::size_t tablesUnchecked = 0;
  // Tables beyond the source that hold rows; tables left empty that hold rows.
  std::size_t beyondWithRows = 0, leftBehind = 0;
  // Tables beyond the source or left empty that could not even be counted.
  std::size_t othersUncounted = 0;
  int64_t targetRows = 0;
  // A finding decides "differs" whatever was left unread; without one,
  // anything unread leaves the answer open, and "equal" is never claimed.
  bool differs() const {
    return differ > 0 || failed > tablesUnchecked || beyondWithRows > 0 || leftBehind > 0 || behind > 0;
  }
  bool incomplete() const { return tablesUnchecked > 0 || unchecked > 0 || othersUncounted > 0; }
  bool allEqual() const { return !differs() && !incomplete(); }
};

Tally tally(const Findings& f);

// The report, finished at finishedAt.
Json verifyReport(const Findings& f, const Tally& t, const std::string& finishedAt);

// The failure line of a run that found a difference.
std::string verifyFailure(const Tally& t);
// The line of a run that found none but could not read everything.
std::string verifyIncomplete(const Tally& t);

}  // namespace ferrowain::verify
