// Stops work running on several connections at once: cancel() marks the
// group stopped and asks the server to cancel whatever statement each
// registered connection is running (a COPY, a lock wait, a long check), so
// a worker blocked on the server returns with an error and rolls back.
// Work between statements looks at stopped(). cancel() holds no lock while
// the cancels travel, and an operator's interrupt ends its wait for a
// server that no longer answers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "sql/pg_cancel_request.h"
#include "sql/pg_connection.h"

namespace ferrowain::sql {

class CancelGroup {
 public:
  CancelGroup() = default;
  CancelGroup(const CancelGroup&) = delete;
  CancelGroup& operator=(const CancelGroup&) = delete;

  // While a Scope lives, cancel() reaches its connection. A null group is
  // allowed and does nothing.
  class Scope {
   public:
    Scope(CancelGroup* group, PgConnection& conn);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CancelGroup* group_;
    std::shared_ptr<CancelRequest> cancel_;
  };

  void cancel();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<CancelRequest>> live_;
};

}  // namespace ferrowain::sql
