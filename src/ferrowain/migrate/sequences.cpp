/*
 * Reads the sequence names to the end and releases the rows before the first setval, so no lookup
 * is still open while the sequences change.
 */
#include "ferrowain/migrate/sequences.h"

#include <vector>

#include "common/error.h"
#include "sql/pg_pool.h"

namespace ferrowain::migrate {

using sql::Value;

void advanceSequences(sql::PgPool& db, const std::string& table) {
  std::vector<std::string> sequences;
  {
    auto rows = db.query(
        "SELECT pg_get_serial_sequence($1, column_name) FROM information_schema.columns "
        "WHERE table_schema=current_schema() AND table_name=$1 "
        "AND (column_default LIKE 'nextval%' OR is_identity='YES')",
        {Value::text(table)});
    std::vector<Value> row;
    while (rows->next(row))
      if (row.at(0).kind != Value::Kind::Null) sequences.push_back(row.at(0).s);
  }
  for (const std::string& seq : sequences) {
    withPrefix(cat("setval ", seq, ": "), [&] {
      // With a largest id of 7 the next nextval gives 8 (increment 1); an empty table has no MAX,
      // so COALESCE gives 1.
      db.execParams(cat("SELECT setval('", seq, "', COALESCE((SELECT MAX(id) FROM \"", table, "\"), 1))"), {});
    });
  }
}

}  // namespace ferrowain::migrate
