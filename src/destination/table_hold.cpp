#include "destination/table_hold.h"

#include "common/error.h"
#include "common/messages.h"
#include "destination/locked_snapshot.h"

namespace ferrowain::target {

namespace {
// lock_not_available: what NOWAIT gives for a lock not granted at once.
constexpr const char* kLockNotAvailable = "55P03";
}  // namespace

TableHold::TableHold(sql::PgPool& db, const std::vector<std::string>& tables) : held_(tables.size(), false) {
  if (tables.empty()) return;
  try {
    tx_.emplace(db);
    // Usually every table is free at once; one statement then takes them all.
    if (lockAtOnce(tables)) {
      held_.assign(tables.size(), true);
      return;
    }
    for (std::size_t i = 0; i < tables.size(); ++i) held_[i] = lockAtOnce({tables[i]});
  } catch (const Error&) {
    tx_.reset();
    held_.assign(tables.size(), false);
  }
}

bool TableHold::lockAtOnce(const std::vector<std::string>& tables) {
  sql::PgConnection& conn = tx_->conn();
  conn.exec("SAVEPOINT ferrowain_hold");
  try {
    conn.exec(shareLockStatement(tables) + " NOWAIT");
  } catch (const Error& e) {
    if (e.sqlstate() != kLockNotAvailable) throw;
    conn.exec("ROLLBACK TO SAVEPOINT ferrowain_hold");
    return false;
  }
  conn.exec("RELEASE SAVEPOINT ferrowain_hold");
  return true;
}

void TableHold::check() {
  if (!tx_) return;
  try {
    tx_->conn().exec("SELECT 1");
  } catch (const std::exception& e) {
    throw rewrapped(e, msg::fill(msg::kTableHoldLost, e.what()));
  }
}

}  // namespace ferrowain::target
