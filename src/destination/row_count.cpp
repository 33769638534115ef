/*
 * Runs the table's count statement through the pool as one query.
 */
#include "destination/row_count.h"

#include "sql/statements.h"

namespace ferrowain::target {

int64_t targetRowCount(sql::PgPool& db, const std::string& table) { return db.queryInt(sql::countStatement(table)); }

}  // namespace ferrowain::target
