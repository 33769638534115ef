#include "destination/migrate_lock.h"

#include "common/error.h"
#include "common/messages.h"

namespace ferrowain::target {

MigrateLock::MigrateLock(sql::PgPool& db) {
  withPrefix(msg::kLockTargetPrefix.text, [&] {
    lease_ = db.acquire();
    lease_->exec("SELECT pg_advisory_lock(hashtext('ferrowain:migrate'))");
  });
}

void MigrateLock::check() {
  try {
    lease_->exec("SELECT 1");
  } catch (const std::exception& e) {
    throw rewrapped(e, msg::fill(msg::kLockLost, e.what()));
  }
}

MigrateLock::~MigrateLock() {
  try {
    lease_->exec("SELECT pg_advisory_unlock(hashtext('ferrowain:migrate'))");
  } catch (...) {
    lease_.discard();
  }
}

}  // namespace ferrowain::target
