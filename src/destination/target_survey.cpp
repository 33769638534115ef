/*
 * Looks on one connection for what should not be in the target: rows in tables the caller does not
 * know, rows in tables meant to stay empty, and sequences lagging behind their column. A failed
 * statement aborts a PostgreSQL transaction until it is rolled back, so each table or sequence is
 * read through inSavepoint, and its error is normally kept as text in its own entry. Listing the
 * tables and the serial columns happens outside those savepoints, so an error there reaches the
 * caller.
 */
#include "destination/target_survey.h"

#include "common/error.h"
#include "common/messages.h"
#include "sql/quote.h"
#include "sql/statements.h"
#include "destination/sequences.h"
#include "destination/savepoint.h"
#include "destination/target_table.h"
#include "source/source.h"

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
  // A partition is itself of kind 'r', so it is listed beside its 'p' parent, and its rows count
  // for both.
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
    // A failed count leaves rows at 0, so the error text alone must be enough to keep the entry.
    if (t.rows > 0 || !t.error.empty()) out.push_back(std::move(t));
  }
  return out;
}

namespace {

RowsLeftBehind readRowsLeftBehind(sql::PgConnection& conn, const std::string& table, std::size_t limit) {
  RowsLeftBehind r{table, 0, {}, ""};
  TargetTable t;
  try {
    t = readTargetTable(conn, table);
  } catch (const Error& e) {
    // The catalogue queries return no rows for an absent table and raise no server error, so the
    // transaction stays usable after this finding. Other errors go on to the caller's handler.
    if (e.isFinding()) return r;  // the table is not there: nothing in it
    throw;
  }
  std::vector<Value> row;
  conn.queryRow(sql::countStatement(table), {}, row);
  r.rows = row.at(0).i;
  // A limit of 0 asks for the count alone.
  if (r.rows == 0 || limit == 0) return r;
  std::string columns, order;
  for (const std::string& k : t.keys) {
    // The cast lets each key value be taken from the row as text, whatever the column's type.
    columns += cat(columns.empty() ? "" : ", ", sql::quoteName(k), "::text");
    order += cat(order.empty() ? "" : ", ", sql::quoteName(k), t.textKeys.count(k) ? " COLLATE \"C\"" : "");
  }
  auto rows = conn.query(cat("SELECT ", columns, " FROM ", sql::quoteName(table), " ORDER BY ", order, " LIMIT ", limit));
  while (rows->next(row)) {
    std::vector<std::pair<std::string, std::string>> key;
    // A value can be null here only when the table has no primary key and its columns stand in for
    // one.
    for (std::size_t i = 0; i < t.keys.size(); ++i)
      key.emplace_back(t.keys[i], row.at(i).kind == Value::Kind::Null ? "NULL" : row.at(i).s);
    r.keys.push_back(std::move(key));
  }
  return r;
}

}  // namespace

std::vector<RowsLeftBehind> rowsInTablesLeftEmpty(sql::PgConnection& conn, std::size_t limit, bool throwErrors) {
  std::vector<RowsLeftBehind> out;
  for (const std::string& table : leftEmptyTables()) {
    RowsLeftBehind r{table, 0, {}, ""};
    try {
      // r is replaced only when the whole read succeeds; after an error it still names the table,
      // with 0 rows and no keys.
      inSavepoint(conn, [&] { r = readRowsLeftBehind(conn, table, limit); });
    } catch (const Error& e) {
      if (throwErrors) throw;
      r.error = e.what();
    }
    if (r.rows > 0 || !r.error.empty()) out.push_back(std::move(r));
  }
  return out;
}

// Asks once per name, so the result keeps the caller's order, and a name given twice comes back
// twice.
std::vector<std::string> presentTables(sql::PgPool& db, const std::vector<std::string>& tables) {
  std::vector<std::string> out;
  for (const std::string& t : tables)
    if (db.queryInt("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace "
                    "WHERE n.nspname=current_schema() AND c.relkind IN ('r','p') AND c.relname=$1",
                    {Value::text(t)}) > 0)
      out.push_back(t);
  return out;
}

// Only the first key is shown: columns a and b holding 1 and 2 give "a=1, b=2". Without keys, as
// after a limit of 0, the key text is empty.
std::string describeRowsLeftBehind(const RowsLeftBehind& r) {
  std::string key;
  if (!r.keys.empty())
    for (const auto& [column, value] : r.keys.front()) key += cat(key.empty() ? "" : ", ", column, "=", value);
  return msg::fill(msg::kRowsLeftBehind, r.table, r.rows, key);
}

namespace {

// Expects table, column and sequence to be set and fills in the rest. An early return for the
// increment leaves hasMax false, so behind() is false too.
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
  // last_value has been handed out only if is_called is true. With last_value 41 and increment 1
  // the next value is 42 when called, 41 when not; a column maximum of 42 makes the sequence
  // behind in both cases.
  s.nextValue = row.at(1).b ? row.at(0).i + increment : row.at(0).i;
  conn.queryRow(cat("SELECT MAX(", sql::quoteName(s.column), ") FROM ", sql::quoteName(s.table)), {}, row);
  // MAX over no rows is null, and then no value can collide.
  s.hasMax = row.at(0).kind != Value::Kind::Null;
  if (s.hasMax) s.maxValue = row.at(0).i;
}

}  // namespace

// Returns healthy sequences as well, so callers must ask behind() and look at error separately: a
// state that could not be read is never reported as behind.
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
