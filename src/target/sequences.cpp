#include "target/sequences.h"

#include <vector>

#include "common/error.h"
#include "common/messages.h"
#include "sql/quote.h"

namespace ferrowain::target {

using sql::Value;

namespace {

// Sequences of serial and identity columns, as pg_get_serial_sequence names them.
std::vector<std::string> tableSequences(sql::PgPool& db, const std::string& table) {
  std::vector<std::string> sequences;
  auto rows = db.query(
      "SELECT pg_get_serial_sequence($1, column_name) FROM information_schema.columns "
      "WHERE table_schema=current_schema() AND table_name=$1 "
      "AND (column_default LIKE 'nextval%' OR is_identity='YES')",
      {Value::text(table)});
  std::vector<Value> row;
  while (rows->next(row))
    if (row.at(0).kind != Value::Kind::Null) sequences.push_back(row.at(0).s);
  return sequences;
}

}  // namespace

void advanceSequences(sql::PgPool& db, const TargetTable& t) {
  std::vector<std::string> sequences = tableSequences(db, t.name);
  // The sequence name comes from the target's catalogue and may hold any
  // character: it travels as a parameter, never inside the statement's text.
  std::string statement = "SELECT setval($1, COALESCE((SELECT MAX(id) FROM " + sql::quoteName(t.name) + "), 1))";
  for (const std::string& seq : sequences) {
    withPrefix(msg::fill(msg::kSetvalPrefix, seq), [&] { db.execParams(statement, {Value::text(seq)}); });
  }
}

}  // namespace ferrowain::target
