// A statement that may fail alone, inside a longer read transaction.
#pragma once

#include <type_traits>

#include "sql/pg_connection.h"

namespace ferrowain::target {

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
