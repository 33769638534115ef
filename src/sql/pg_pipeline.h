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
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "sql/pg_connection.h"

namespace ferrowain::sql {

class PipelinedStatement {
 public:
  // Prepares sql (the unnamed statement) and reads its parameter types.
  PipelinedStatement(PgConnection& conn, std::string_view sql);
  // Leaves pipeline mode, reading whatever results are still due.
  ~PipelinedStatement();
  PipelinedStatement(const PipelinedStatement&) = delete;
  PipelinedStatement& operator=(const PipelinedStatement&) = delete;

  // Queues one execution; throws when an earlier row has failed.
  void execute(const std::vector<Value>& params);
  // Waits for every queued execution; throws the first failure.
  void finish();

  // Rows per segment (between sync points).
  static constexpr int kSegmentRows = 256;

 private:
  enum class Item { Row, Sync };
  void sync();
  // Sends what can be sent and reads what has arrived; with wait, returns
  // only when every queued item's result has been read.
  void pump(bool wait);
  void readReady();
  void leavePipeline() noexcept;
  [[noreturn]] void failConnection();

  PgConnection& conn_;
  std::vector<Oid> types_;
  PgParams params_;
  std::deque<Item> due_;       // results still to read, in order
  int segment_ = 0;            // rows since the last sync
  bool open_ = false;          // pipeline mode entered and not yet left
  std::string error_;          // the first failure
};

}  // namespace ferrowain::sql
