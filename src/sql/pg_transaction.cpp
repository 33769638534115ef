/*
 * Wraps BEGIN, COMMIT and ROLLBACK around one connection, with done_ making sure the transaction
 * is ended at most once.
 */
#include "sql/pg_transaction.h"

#include "common/error.h"
#include "common/messages.h"

namespace ferrowain::sql {

Transaction::Transaction(PgPool::Lease lease) : lease_(std::move(lease)), conn_(&*lease_) { conn_->exec("BEGIN"); }

Transaction::Transaction(PgConnection& borrowed) : conn_(&borrowed) { conn_->exec("BEGIN"); }

Transaction::~Transaction() { rollback(); }

void Transaction::commit() {
  if (done_) throw Error(msg::fill(msg::kTransactionFinished));
  // Set before COMMIT is sent, so a failure here is not followed by a ROLLBACK.
  done_ = true;
  std::string tag = conn_->execTag("COMMIT");
  if (tag != "COMMIT") throw Error(msg::fill(msg::kCommitRolledBack));
}

void Transaction::rollback() noexcept {
  if (done_) return;
  done_ = true;
  try {
    if (!conn_->broken() && PQpipelineStatus(conn_->raw()) == PQ_PIPELINE_OFF) {
      conn_->exec("ROLLBACK");
      return;
    }
  } catch (...) {
  }
  // Reached when ROLLBACK failed or was not tried; a borrowed connection has no lease to discard.
  if (lease_) lease_.discard();
}

}  // namespace ferrowain::sql
