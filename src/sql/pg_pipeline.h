// One prepared statement executed once per row in libpq pipeline mode,
// inside a transaction the caller has opened: rows are sent without waiting
// for each one's result, yet per-row semantics hold. The first failing row
// throws with the server's message, and since it aborts the transaction,
// nothing after it takes effect (the caller rolls back).
//
// The connection is in nonblocking mode while the pipeline is open and
// results are read while rows are sent, so neither side can block on a full
// socket buffer. Rows go in segments ended by a sync point; inside an open
// transaction a sync commits nothing. Until finish() (or destruction) the
// connection serves nothing else.
//
// The rows sent ahead of the server are bounded by a window of segments: libpq
// keeps a record of every query whose result is still due (and keeps those
// records for reuse until the connection closes), and the kernel's socket
// buffers grow to tens of megabytes on a long copy, so without the bound the
// client's memory would grow with the table instead of with its row width.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/pg_connection.h"

namespace ferrowain::sql {

class PipelinedStatement {
 public:
  // Prepares sql (the unnamed statement) and reads its parameter types.
  // At most windowSegments segments (at least one) are sent ahead of the
  // results read.
  PipelinedStatement(PgConnection& conn, std::string_view sql, int windowSegments = kWindowSegments);
  // Leaves pipeline mode, reading whatever results are still due.
  ~PipelinedStatement();
  PipelinedStatement(const PipelinedStatement&) = delete;
  PipelinedStatement& operator=(const PipelinedStatement&) = delete;

  // Queues one execution; throws when an earlier row has failed. libpq
  // copies the parameters as it queues them, so views need to stay valid
  // only during the call.
  void execute(const std::vector<ValueView>& params);
  void execute(const std::vector<Value>& params);
  // Waits for every queued execution; throws the first failure.
  void finish();

  // Rows sent whose results have not been read yet.
  int rowsInFlight() const { return rowsDue_; }
  // The failed row, counted from 0 in the order executed; -1 when no row failed.
  int64_t failedRow() const { return failedRow_; }

  // Rows per segment (between sync points).
  static constexpr int kSegmentRows = 256;
  // Segments in flight: thousands of rows, far more than it takes to keep the
  // server busy across a round trip.
  static constexpr int kWindowSegments = 16;

 private:
  enum class Item { Row, Sync };
  void sync();
  // Sends what can be sent and reads what has arrived; with wait, returns
  // only when every queued item's result has been read.
  void pump(bool wait);
  // Sends and reads until no more than the window's segments are due.
  void drainWindow();
  void readReady();
  void leavePipeline() noexcept;
  [[noreturn]] void failConnection();

  PgConnection& conn_;
  std::vector<Oid> types_;
  PgParams params_;
  std::vector<ValueView> views_;
  std::deque<Item> due_;       // results still to read, in order
  int windowSegments_;
  int rowsDue_ = 0;            // Row items in due_
  int syncsDue_ = 0;           // Sync items in due_
  int segment_ = 0;            // rows since the last sync
  bool open_ = false;          // pipeline mode entered and not yet left
  std::optional<Error> error_;  // the first failure
  int64_t rowsRead_ = 0;        // rows whose results have all been read
  int64_t failedRow_ = -1;
};

}  // namespace ferrowain::sql
