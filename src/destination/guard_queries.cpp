#include "destination/guard_queries.h"

#include "common/error.h"
#include "source/source.h"
#include "destination/row_count.h"

namespace ferrowain::target {

namespace {
// The server's code for a relation that does not exist, in any language.
constexpr const char* kUndefinedTable = "42P01";
}  // namespace

int64_t businessRows(sql::PgPool& db) {
  int64_t total = 0;
  for (const std::string& table : copyOrder()) {
    try {
      total += targetRowCount(db, table);
    } catch (const Error& e) {
      if (e.sqlstate() != kUndefinedTable) throw;
    }
  }
  return total;
}

}  // namespace ferrowain::target
