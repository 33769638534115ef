#include "destination/target_survey.h"

#include "common/error.h"
#include "common/messages.h"
#include "sql/quote.h"
#include "sql/statements.h"
#include "destination/sequences.h"
#include "destination/savepoint.h"

namespace ferrowain::target {

using sql::Value;

namespace {

// The migration's own tables (catch-up's history among them) and the schema
// step's version table: the source never has the first three, and the last
// is not copied.
bool bookkeeping(const std::string& name) {
  return name == "migration_control" || name == "migration_table_state" || name == "migration_catchup" ||
         name == "schema_migrations";
}

std::vector<std::string> schemaTables(sql::PgConnection& conn) {
  std::vector<std::string> names;
  auto rows = conn.query(
      "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace "
      "WHERE n.nspname=current_schema() AND c.relkind IN ('r','p') ORDER BY c.relname COLLATE \"C\"");
  std::vector<Value> row;
  while (rows->next(row)) names.push_back(row.at(0).s);
  return names;
}

}  // namespace

std::vector<TableRows> tablesWithRowsBeyond(sql::PgConnection& conn, const std::set<std::string>& known) {
  std::vector<TableRows> out;
  for (const std::string& name : schemaTables(conn)) {
    if (known.count(name) || bookkeeping(name)) continue;
    TableRows t{name, 0, ""};
    try {
      inSavepoint(conn, [&] {
        std::vector<Value> row;
        conn.queryRow(sql::countStatement(name), {}, row);
        t.rows = row.at(0).i;
      });
    } catch (const Error& e) {
      t.error = e.what();
    }
    if (t.rows > 0 || !t.error.empty()) out.push_back(std::move(t));
  }
  return out;
}

namespace {

void readState(sql::PgConnection& conn, SequenceState& s) {
  std::vector<Value> row;
  // The name travels as a parameter; the relation is then named by its
  // catalogue parts, each quoted, so no name can change the statement.
  if (!conn.queryRow("SELECT n.nspname, c.relname, q.seqincrement FROM pg_sequence q "
                     "JOIN pg_class c ON c.oid=q.seqrelid JOIN pg_namespace n ON n.oid=c.relnamespace "
                     "WHERE q.seqrelid=$1::regclass",
                     {Value::text(s.sequence)}, row))
    throw Error(msg::fill(msg::kNoSequence, s.sequence));
  std::string relation = cat(sql::quoteName(row.at(0).s), ".", sql::quoteName(row.at(1).s));
  int64_t increment = row.at(2).i;
  // A descending sequence is not what a serial column draws from; nothing to compare.
  if (increment <= 0) return;
  conn.queryRow(cat("SELECT last_value, is_called FROM ", relation), {}, row);
  s.nextValue = row.at(1).b ? row.at(0).i + increment : row.at(0).i;
  conn.queryRow(cat("SELECT MAX(", sql::quoteName(s.column), ") FROM ", sql::quoteName(s.table)), {}, row);
  s.hasMax = row.at(0).kind != Value::Kind::Null;
  if (s.hasMax) s.maxValue = row.at(0).i;
}

}  // namespace

std::vector<SequenceState> sequenceStates(sql::PgConnection& conn, const std::vector<std::string>& tables) {
  std::vector<SequenceState> out;
  for (const std::string& table : tables) {
    for (const SerialColumn& c : serialColumns(conn, table)) {
      SequenceState s;
      s.table = table;
      s.column = c.column;
      s.sequence = c.sequence;
      try {
        inSavepoint(conn, [&] { readState(conn, s); });
      } catch (const Error& e) {
        s.error = e.what();
      }
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace ferrowain::target
