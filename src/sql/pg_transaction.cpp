#include "sql/pg_transaction.h"

#include "common/error.h"

namespace ferrowain::sql {

Transaction::Transaction(PgPool::Lease lease) : lease_(std::move(lease)) { lease_->exec("BEGIN"); }

Transaction::~Transaction() { rollback(); }

void Transaction::commit() {
  if (done_) throw Error("transaction already finished");
  done_ = true;
  std::string tag = lease_->execTag("COMMIT");
  if (tag != "COMMIT") throw Error("commit unexpectedly resulted in rollback");
}

void Transaction::rollback() noexcept {
  if (done_) return;
  done_ = true;
  try {
    if (!lease_->broken() && PQpipelineStatus(lease_->raw()) == PQ_PIPELINE_OFF) {
      lease_->exec("ROLLBACK");
      return;
    }
  } catch (...) {
  }
  lease_.discard();
}

}  // namespace ferrowain::sql
