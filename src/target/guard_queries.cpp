/*
 * Adds up targetRowCount over the tables of copyOrder(); a table whose error says "does not exist"
 * counts as zero, any other Error passes up.
 */
#include "target/guard_queries.h"

#include "common/error.h"
#include "source/source.h"
#include "target/row_count.h"

namespace ferrowain::target {

int64_t businessRows(sql::PgPool& db) {
  int64_t total = 0;
  for (const std::string& table : copyOrder()) {
    try {
      total += targetRowCount(db, table);
    } catch (const Error& e) {
      if (!messageHas(e, "does not exist")) throw;
    }
  }
  return total;
}

}  // namespace ferrowain::target
