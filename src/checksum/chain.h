// Row checksums: a row count and a chain of SHA-256 digests over the
// canonical text of each row, read in key order. The same chain runs over the
// SQLite source and the PostgreSQL target; checksums are stored and compared
// across runs, so the chain must never change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checksum/bool_rule.h"
#include "checksum/canonical_row.h"
#include "checksum/value_form.h"
#include "common/digest.h"
#include "common/progress.h"
#include "values/row_stream.h"
#include "values/value.h"

namespace ferrowain {

// Lower-case hex SHA-256 of previous + "|" + rowText.
std::string hashChain(std::string_view previous, std::string_view rowText);

// Row count and checksum of one table (the checksum is "" for no rows).
struct TableSum {
  int64_t count = 0;
  std::string checksum;
  bool operator==(const TableSum&) const = default;
};

// The chain of one table, fed row by row (in key order): what scanChecksum
// computes over a stream, for a loop that does more with each row (the copy).
class ChecksumChain {
 public:
  ChecksumChain(const std::vector<std::string>& columns, const BoolSet& bools);
  ChecksumChain(const ChecksumChain&) = delete;
  ChecksumChain& operator=(const ChecksumChain&) = delete;

  void add(const std::vector<sql::Value>& row);
  // The same over views, which need to stay valid only during the call.
  void add(const std::vector<sql::ValueView>& row);
  const TableSum& sum() const { return sum_; }

 private:
  RowEncoder encoder_;
  std::vector<sql::ValueView> views_;
  Sha256 sha_;
  std::string text_;  // the previous checksum, "|", then the current row's canonical text
  TableSum sum_;
};

// The scan loop over any stream whose next(row) fills Values or views: every
// row chained in the order read, with a form first taken as the target
// columns hold it. A read error or a refused value throws; no partial result
// escapes.
template <class Stream, class Row>
TableSum chainRows(Stream& rows, bool (Stream::*next)(Row&), const std::vector<std::string>& columns,
                   const BoolSet& bools, RowProgress* progress, const RowForm* form = nullptr) {
  ChecksumChain chain(columns, bools);
  Row row;
  while ((rows.*next)(row)) {
    if (form) form->apply(row);
    chain.add(row);
    if (progress) progress->tick(chain.sum().count);
  }
  if (progress) progress->done(chain.sum().count);
  return chain.sum();
}

// chainRows over a row stream, read to its end.
TableSum scanChecksum(sql::RowStream& rows, const std::vector<std::string>& columns, const BoolSet& bools,
                      RowProgress* progress = nullptr);

}  // namespace ferrowain
