/*
 * Holds a PostgreSQL advisory lock on one leased connection; the lock belongs to that session, so
 * it lasts only while the connection does, which check() tests with a trivial query.
 */
#include "target/migrate_lock.h"

#include "common/error.h"

namespace ferrowain::target {

MigrateLock::MigrateLock(sql::PgPool& db) {
  withPrefix("lock target: ", [&] {
    lease_ = db.acquire();
    lease_->exec("SELECT pg_advisory_lock(hashtext('ferrowain:migrate'))");
  });
}

void MigrateLock::check() {
  try {
    lease_->exec("SELECT 1");
  } catch (const std::exception& e) {
    throw Error(cat("目标库迁移锁已丢失（锁连接已断开）：", e.what()));
  }
}

MigrateLock::~MigrateLock() {
  try {
    lease_->exec("SELECT pg_advisory_unlock(hashtext('ferrowain:migrate'))");
  } catch (...) {
    // The session may still hold the lock after a failed unlock, so its connection must not be
    // reused.
    lease_.discard();
  }
}

}  // namespace ferrowain::target
