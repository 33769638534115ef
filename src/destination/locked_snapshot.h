// The target read for the final proof: one REPEATABLE READ transaction on
// one connection that first locks every table in SHARE mode, so a writer that
// got in first is waited for and then seen whole, and a later one waits until
// the transaction ends. LOCK takes no snapshot, so the snapshot of the first
// scan comes after every lock is granted. The tables are read on the locking
// connection or by readers joining its snapshot (destination/snapshot_readers.h);
// what the proof records commits here, with the locks still held.
#pragma once

#include <string>
#include <vector>

#include "sql/pg_pool.h"
#include "sql/pg_transaction.h"

namespace ferrowain::target {

// LOCK TABLE of every table given IN SHARE MODE, names quoted.
std::string shareLockStatement(const std::vector<std::string>& tables);

class LockedSnapshot {
 public:
  LockedSnapshot(sql::PgPool& db, const std::vector<std::string>& tables);
  LockedSnapshot(const LockedSnapshot&) = delete;
  LockedSnapshot& operator=(const LockedSnapshot&) = delete;

  // The locking connection, for the scans and for what must commit with the
  // locks still held.
  sql::PgConnection& conn() { return tx_.conn(); }
  void commit() { tx_.commit(); }

 private:
  sql::Transaction tx_;
};

}  // namespace ferrowain::target
