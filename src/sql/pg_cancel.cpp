#include "sql/pg_cancel.h"

#include <algorithm>

#include "common/interrupt.h"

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
  std::vector<std::shared_ptr<CancelRequest>> live;
  {
    std::lock_guard<std::mutex> hold(mu_);
    live = live_;
  }
  // Best effort: a connection whose statement has just ended ignores it, and
  // its worker sees stopped() before the next one. The cancels go out at
  // once, and the caller waits until the server has taken them, so a
  // statement the stopped work runs next is not the one they hit; an
  // operator's interrupt stops the waiting (its own hooks cut off a server
  // that does not answer).
  for (const auto& c : live) c->send();
  for (const auto& c : live) c->waitSent([] { return interrupt::requested(); });
}

}  // namespace ferrowain::sql
