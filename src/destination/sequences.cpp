/*
 * Finds the sequences behind a table's columns in the catalogue, then runs one setval for each.
 * One overload stays on the caller's connection, the other does its lookup and its setvals through
 * the pool. Both need the copied rows to be visible to them already, as the largest id is read
 * within the setval statement.
 */
#include "destination/sequences.h"

#include <vector>

#include "common/error.h"
#include "common/messages.h"
#include "destination/column_catalogue.h"
#include "sql/quote.h"

namespace ferrowain::target {

using sql::Value;

std::vector<SerialColumn> serialColumns(sql::PgConnection& conn, const std::string& table) {
  std::vector<SerialColumn> out;
  auto rows = conn.query(cat("SELECT column_name, pg_get_serial_sequence($1, column_name) FROM (",
                             kCurrentSchemaColumns,
                             ") AS columns WHERE table_name=$1 "
                             "AND (column_default LIKE 'nextval%' OR is_identity='YES') ORDER BY column_name"),
                         {Value::text(table)});
  std::vector<Value> row;
  // A nextval default on a sequence that the column does not own yields NULL here and is left out.
  while (rows->next(row))
    if (row.at(1).kind != Value::Kind::Null) out.push_back({row.at(0).s, row.at(1).s});
  return out;
}

namespace {

std::string setvalStatement(const TargetTable& t) {
  // With a largest id of 41 and a step of 1 the next nextval gives 42; an empty table sets 1, so
  // its next is 2.
  return "SELECT setval($1, COALESCE((SELECT MAX(id) FROM " + sql::quoteName(t.name) + "), 1))";
}

}  // namespace

// A rollback of conn's transaction does not undo a setval.
void advanceSequences(sql::PgConnection& conn, const TargetTable& t) {
  for (const SerialColumn& c : serialColumns(conn, t.name))
    withPrefix(msg::fill(msg::kSetvalPrefix, c.sequence), [&] { conn.execParams(setvalStatement(t), {Value::text(c.sequence)}); });
}

void advanceSequences(sql::PgPool& db, const TargetTable& t) {
  std::vector<SerialColumn> serials = serialColumns(*db.acquire(), t.name);
  // The sequence name comes from the target's catalogue and may hold any
  // character: it travels as a parameter, never inside the statement's text.
  std::string statement = "SELECT setval($1, COALESCE((SELECT MAX(id) FROM " + sql::quoteName(t.name) + "), 1))";
  for (const SerialColumn& c : serials) {
    withPrefix(msg::fill(msg::kSetvalPrefix, c.sequence), [&] { db.execParams(statement, {Value::text(c.sequence)}); });
  }
}

}  // namespace ferrowain::target
