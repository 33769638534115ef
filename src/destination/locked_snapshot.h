// The target read for the final proof: one REPEATABLE READ transaction on
// one connection that first locks every table in SHARE mode, so a writer that
// got in first is waited for and then seen whole, and a later one waits until
// the transaction ends. LOCK takes no snapshot, so the snapshot of the first
// scan comes after every lock is granted. With several jobs the transaction
// exports its snapshot and other connections scan in it.
#pragma once

#include <string>
#include <vector>

#include "checksum/chain.h"
#include "sql/pg_pool.h"
#include "sql/pg_transaction.h"

namespace ferrowain::target {

class LockedSnapshot {
 public:
  LockedSnapshot(sql::PgPool& db, const std::vector<std::string>& tables);
  LockedSnapshot(const LockedSnapshot&) = delete;
  LockedSnapshot& operator=(const LockedSnapshot&) = delete;

  // One table scanned on the locking connection. The shape is read anew: the
  // catalogue may have changed since the copy.
  TableSum scan(const std::string& table, RowProgress* progress = nullptr);

  // Every table scanned on jobs connections sharing this snapshot, results
  // in the given order; the first error ("table <t>: <cause>") is rethrown
  // once every connection has stopped.
  std::vector<TableSum> scanShared(const std::vector<std::string>& tables, int jobs);

  // The locking connection, for what must commit with the locks still held.
  sql::PgConnection& conn() { return tx_.conn(); }
  void commit() { tx_.commit(); }

 private:
  sql::PgPool& db_;
  sql::Transaction tx_;
};

}  // namespace ferrowain::target
