/*
 * Turns a stream of snapshot rows into one prepared text per table, executed once per row.
 * deleteRows and upsertRows each ask the catalogue whether the table has a primary key, build
 * their statement accordingly and hand it to sendEach, which converts each row, picks its
 * parameters and pipelines it. The order of the parameters a pick function fills must match the
 * numbering in the statement built for it.
 */
#include "destination/change_apply.h"

#include <algorithm>
#include <vector>

#include "common/error.h"
#include "common/messages.h"
#include "sql/pg_pipeline.h"
#include "sql/quote.h"

namespace ferrowain::target {

using sql::Value;
using sql::ValueView;

namespace {

// Turns a position counted from 0 into PostgreSQL's numbering from 1: param(0) is "$1".
std::string param(std::size_t i) { return "$" + std::to_string(i + 1); }

std::string deleteStatement(const TargetTable& t, bool primaryKey) {
  const std::string name = sql::quoteName(t.name);
  std::string where;
  if (primaryKey) {
    // Numbered in the order of t.keys, the same order in which deleteRows fills the parameters.
    for (std::size_t i = 0; i < t.keys.size(); ++i)
      where += cat(i ? " AND " : "", sql::quoteName(t.keys[i]), "=", param(i));
    return cat("DELETE FROM ", name, " WHERE ", where);
  }
  // Rows that are equal in every column are told apart by nothing but
  // their number: one of them goes per row deleted.
  for (std::size_t i = 0; i < t.columns.size(); ++i)
    where += cat(i ? " AND " : "", sql::quoteName(t.columns[i]), " IS NOT DISTINCT FROM ", param(i));
  // LIMIT 1 keeps the other duplicates: with three equal rows in the target and two of them in the
  // stream, two executions leave one. IS NOT DISTINCT FROM lets NULL match NULL, which "=" would
  // not.
  return cat("DELETE FROM ", name, " WHERE ctid=(SELECT ctid FROM ", name, " WHERE ", where, " LIMIT 1)");
}

std::string upsertStatement(const TargetTable& t, bool primaryKey) {
  std::string values;
  for (std::size_t i = 0; i < t.columns.size(); ++i) values += cat(i ? "," : "", param(i));
  std::string sql = cat("INSERT INTO ", sql::quoteName(t.name), " (", sql::quoteJoin(t.columns), ") VALUES (", values, ")");
  if (!primaryKey) return sql;
  std::string set;
  for (const std::string& c : t.columns) {
    // Key columns already match on a conflict, so they are left out of SET. A table whose columns
    // are all key columns ends with an empty SET list, which is not valid SQL, hence DO NOTHING
    // below.
    if (std::find(t.keys.begin(), t.keys.end(), c) != t.keys.end()) continue;
    set += cat(set.empty() ? "" : ",", sql::quoteName(c), "=EXCLUDED.", sql::quoteName(c));
  }
  sql += cat(" ON CONFLICT (", sql::quoteJoin(t.keys), ")");
  return set.empty() ? sql + " DO NOTHING" : cat(sql, " DO UPDATE SET ", set);
}

template <class Pick>
int64_t sendEach(sql::PgConnection& conn, const TargetTable& t, sql::RowStream& rows, const std::string& statement,
                 const msg::Message& prefix, Pick pick) {
  RowForm form = rowFormOf(t);
  sql::PipelinedStatement each(conn, statement);
  std::vector<ValueView> row, params;
  int64_t n = 0;
  while (rows.nextView(row)) {
    form.apply(row);
    pick(row, params);
    withPrefix(prefix.text, [&] { each.execute(params); });
    ++n;
  }
  // In pipeline mode a statement's error may only arrive when later results are read, so finish()
  // carries the same prefix as execute().
  withPrefix(prefix.text, [&] { each.finish(); });
  return n;
}

}  // namespace

bool hasPrimaryKey(sql::PgConnection& conn, const std::string& table) {
  std::vector<Value> row;
  return conn.queryRow("SELECT 1 FROM pg_index WHERE indrelid=$1::regclass AND indisprimary",
                       {Value::text(sql::quoteName(table))}, row);
}

int64_t deleteRows(sql::PgConnection& conn, const TargetTable& t, sql::RowStream& rows) {
  bool primaryKey = hasPrimaryKey(conn, t.name);
  std::vector<std::size_t> keyAt;
  // Finds where each parameter sits in a row: with columns a, b, c and key c, keyAt is {2}. Each
  // key must be among t.columns, since the position indexes the row.
  for (const std::string& k : primaryKey ? t.keys : t.columns)
    keyAt.push_back(static_cast<std::size_t>(std::find(t.columns.begin(), t.columns.end(), k) - t.columns.begin()));
  return sendEach(conn, t, rows, deleteStatement(t, primaryKey), msg::kDeletePrefix,
                  [&](const std::vector<ValueView>& row, std::vector<ValueView>& params) {
                    params.resize(keyAt.size());
                    for (std::size_t k = 0; k < keyAt.size(); ++k) params[k] = row[keyAt[k]];
                  });
}

int64_t upsertRows(sql::PgConnection& conn, const TargetTable& t, sql::RowStream& rows) {
  return sendEach(conn, t, rows, upsertStatement(t, hasPrimaryKey(conn, t.name)), msg::kInsertPrefix,
                  [](const std::vector<ValueView>& row, std::vector<ValueView>& params) { params = row; });
}

}  // namespace ferrowain::target
