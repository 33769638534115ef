#include "sql/pg_cancel_request.h"

#include <chrono>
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
      std::lock_guard<std::mutex> hold(key->mu);
      key->inFlight.store(false);
      key->done.notify_all();
    }).detach();
  } catch (...) {
    // No thread to be had: this cancel is skipped, the next call tries again.
    key_->inFlight.store(false);
  }
}

void CancelRequest::waitSent(const std::function<bool()>& giveUp) {
  std::unique_lock<std::mutex> hold(key_->mu);
  while (key_->inFlight.load() && !(giveUp && giveUp()))
    key_->done.wait_for(hold, std::chrono::milliseconds(50));
}

}  // namespace ferrowain::sql
