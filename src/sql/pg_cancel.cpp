#include "sql/pg_cancel.h"

#include <algorithm>

namespace ferrowain::sql {

CancelGroup::Scope::Scope(CancelGroup* group, PgConnection& conn) : group_(group) {
  if (group_ == nullptr) return;
  cancel_ = PQgetCancel(conn.raw());
  if (cancel_ == nullptr) return;
  std::lock_guard<std::mutex> hold(group_->mu_);
  group_->live_.push_back(cancel_);
}

CancelGroup::Scope::~Scope() {
  if (cancel_ == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(group_->mu_);
    auto& live = group_->live_;
    live.erase(std::remove(live.begin(), live.end(), cancel_), live.end());
  }
  PQfreeCancel(cancel_);
}

void CancelGroup::cancel() {
  stopped_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> hold(mu_);
  char err[256];
  // Best effort: a connection whose statement has just ended ignores it, and
  // its worker sees stopped() before the next one.
  for (PGcancel* c : live_) PQcancel(c, err, sizeof err);
}

}  // namespace ferrowain::sql
