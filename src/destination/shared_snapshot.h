// One consistent, read-only view of the target shared by several connections:
// a leader connection opens a REPEATABLE READ READ ONLY transaction and
// exports its snapshot; each reader joins it in a transaction of its own, so
// every table, whichever connection reads it, is seen as of one moment.
// Nothing is written and no lock beyond the readers' own table locks is
// taken, so a role that can only read is enough.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "sql/pg_connection.h"

namespace ferrowain::target {

class SharedSnapshot {
 public:
  // Connects the leader and opens its transaction. Connection failures pass
  // up unchanged; a server that cannot export a snapshot (joinable() false)
  // still gives the leader's own transaction.
  explicit SharedSnapshot(const std::string& dsn);
  SharedSnapshot(const SharedSnapshot&) = delete;
  SharedSnapshot& operator=(const SharedSnapshot&) = delete;

  sql::PgConnection& leader() { return *leader_; }
  bool joinable() const { return !id_.empty(); }
  // A new connection inside a transaction on the leader's snapshot. Valid
  // while the leader lives (its transaction keeps the snapshot importable).
  std::unique_ptr<sql::PgConnection> join() const;

 private:
  std::string dsn_;
  std::unique_ptr<sql::PgConnection> leader_;
  std::string id_;
};

// Runs f inside a savepoint of conn's transaction: a statement that fails
// (a table the role may not read, say) leaves the transaction usable for the
// next one. The error passes up unchanged.
template <class F>
auto inSavepoint(sql::PgConnection& conn, F&& f) -> decltype(f()) {
  conn.exec("SAVEPOINT ferrowain_read");
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      conn.exec("RELEASE SAVEPOINT ferrowain_read");
    } else {
      auto r = f();
      conn.exec("RELEASE SAVEPOINT ferrowain_read");
      return r;
    }
  } catch (...) {
    // A connection that cannot even roll back is broken; its own error shows
    // on the next statement.
    try {
      conn.exec("ROLLBACK TO SAVEPOINT ferrowain_read");
    } catch (...) {
    }
    throw;
  }
}

}  // namespace ferrowain::target
