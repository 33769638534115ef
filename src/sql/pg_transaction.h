// A transaction on one leased connection: BEGIN on construction, ROLLBACK
// in the destructor unless commit() succeeded.
#pragma once

#include "sql/pg_pool.h"

namespace ferrowain::sql {

class Transaction {
 public:
  explicit Transaction(PgPool::Lease lease);
  explicit Transaction(PgPool& pool) : Transaction(pool.acquire()) {}
  // On a connection the caller keeps leased (for example one that holds a
  // session lock); if rolling back fails, the caller's lease decides its fate.
  explicit Transaction(PgConnection& borrowed);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  PgConnection& conn() { return *conn_; }
  // Throws the server's error. A transaction that an earlier failure had
  // aborted is rolled back by the server at COMMIT; that is reported as an
  // error too, never as success.
  void commit();
  // Rolls back now; errors are not reported (the connection is closed instead of reused).
  void rollback() noexcept;

 private:
  PgPool::Lease lease_;  // empty for a borrowed connection
  PgConnection* conn_;
  bool done_ = false;
};

}  // namespace ferrowain::sql
