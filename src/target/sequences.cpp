#include "target/sequences.h"

#include "common/error.h"
#include "sql/quote.h"

namespace ferrowain::target {

void advanceSequences(sql::PgPool& db, const TargetTable& t) {
  // The sequence name comes from the target's catalogue and may hold any
  // character: it travels as a parameter, never inside the statement's text.
  std::string statement = "SELECT setval($1, COALESCE((SELECT MAX(id) FROM " + sql::quoteName(t.name) + "), 1))";
  for (const std::string& seq : t.sequences) {
    withPrefix(cat("setval ", seq, ": "), [&] { db.execParams(statement, {sql::Value::text(seq)}); });
  }
}

}  // namespace ferrowain::target
