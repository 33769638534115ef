#include "destination/snapshot_readers.h"

#include <atomic>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/messages.h"
#include "common/worker_group.h"
#include "sql/pg_cancel.h"
#include "sql/statements.h"

namespace ferrowain::target {

namespace {
constexpr const char* kReadOnlyBegin = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
}

SnapshotReaders::SnapshotReaders(sql::PgPool& db, sql::PgConnection& leader, std::size_t readers, JoinFailure policy)
    : db_(db), policy_(policy), leader_(&leader) {
  exportAndJoin(readers, false);
}

SnapshotReaders::SnapshotReaders(sql::PgPool& db, std::size_t readers, JoinFailure policy)
    : db_(db), policy_(policy), ownLeader_(db.acquire()), leader_(&*ownLeader_) {
  leader_->exec(kReadOnlyBegin);
  exportAndJoin(readers, true);
}

SnapshotReaders::~SnapshotReaders() {
  readers_.clear();
  // A leader of our own goes back to the pool outside any transaction.
  if (ownLeader_) {
    try {
      ownLeader_->exec("ROLLBACK");
    } catch (...) {
      ownLeader_.discard();
    }
  }
}

void SnapshotReaders::exportAndJoin(std::size_t readers, bool ownLeader) {
  if (readers == 0) return;
  std::string snapshot;
  try {
    std::vector<sql::Value> row;
    if (!leader_->queryRow("SELECT pg_export_snapshot()", {}, row)) throw Error(msg::fill(msg::kNoExportedSnapshot));
    snapshot = row.at(0).s;
  } catch (const Error&) {
    if (policy_ == JoinFailure::Fail || !ownLeader) throw;
    // A server that will not export (a standby of an old release) still
    // gives one transaction; the export cannot run in a savepoint, so the
    // failed transaction is replaced.
    leader_->exec("ROLLBACK");
    leader_->exec(kReadOnlyBegin);
    return;
  }
  for (std::size_t k = 0; k < readers; ++k) {
    try {
      auto tx = std::make_unique<sql::Transaction>(db_);
      tx->conn().exec(sql::joinSnapshotStatement(snapshot));
      readers_.push_back(std::move(tx));
    } catch (const Error&) {
      // A server at its connection limit: fewer readers, the same snapshot.
      if (policy_ == JoinFailure::Fail) throw;
      break;
    }
  }
}

void SnapshotReaders::read(std::size_t count, const ReadItem& readItem, const std::function<void()>& beside) {
  if (readers_.empty()) {
    for (std::size_t i = 0; i < count; ++i) {
      interrupt::throwIfRequested();
      readItem(0, *leader_, i);
    }
    if (beside) beside();
    return;
  }
  std::atomic<std::size_t> next{0};
  sql::CancelGroup cancel;
  WorkerGroup group([&cancel] { cancel.cancel(); });
  for (std::size_t k = 0; k < readers_.size(); ++k) {
    group.start([&, k] {
      sql::Transaction& tx = *readers_[k];
      sql::CancelGroup::Scope cancellable(&cancel, tx.conn());
      for (std::size_t i; !cancel.stopped() && (i = next.fetch_add(1)) < count;) {
        interrupt::throwIfRequested();
        readItem(k, tx.conn(), i);
      }
      if (cancel.stopped()) return;
      // A read-only transaction: its commit only tells that it was still whole.
      if (policy_ == JoinFailure::Fail) tx.commit();
    });
  }
  if (beside) {
    try {
      sql::CancelGroup::Scope cancellable(&cancel, *leader_);
      beside();
    } catch (...) {
      group.fail(std::current_exception());
    }
  }
  group.join();
  interrupt::throwIfRequested();
}

}  // namespace ferrowain::target
