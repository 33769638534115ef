#include "sql/pg_cancel_request.h"

#include <thread>

namespace ferrowain::sql {

CancelRequest::CancelRequest(PGconn* conn) : key_(std::make_shared<Key>()) { key_->cancel = PQgetCancel(conn); }

void CancelRequest::send() noexcept {
  if (key_->cancel == nullptr || key_->inFlight.exchange(true)) return;
  try {
    // Detached on purpose: a cancel stuck on a silent network must not hold
    // up the stop, and the process may end while it is still trying.
    std::thread([key = key_] {
      char err[256];
      PQcancel(key->cancel, err, sizeof err);
      key->inFlight.store(false);
    }).detach();
  } catch (...) {
    // No thread to be had: this cancel is skipped, the next call tries again.
    key_->inFlight.store(false);
  }
}

}  // namespace ferrowain::sql
