#include "sql/pg_cancel.h"

#include <algorithm>

namespace ferrowain::sql {

CancelGroup::Scope::Scope(CancelGroup* group, PgConnection& conn) : group_(group) {
  if (group_ == nullptr) return;
  cancel_ = conn.cancelRequest();
  std::lock_guard<std::mutex> hold(group_->mu_);
  group_->live_.push_back(cancel_);
}

CancelGroup::Scope::~Scope() {
  if (group_ == nullptr) return;
  std::lock_guard<std::mutex> hold(group_->mu_);
  auto& live = group_->live_;
  live.erase(std::remove(live.begin(), live.end(), cancel_), live.end());
}

void CancelGroup::cancel() {
  stopped_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> hold(mu_);
  // Best effort: a connection whose statement has just ended ignores it, and
  // its worker sees stopped() before the next one.
  for (const auto& c : live_) c->send();
}

}  // namespace ferrowain::sql
