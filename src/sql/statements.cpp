/*
 * Assembles statement texts from fixed keywords and quoted names. Row values stay out of the text:
 * the insert leaves numbered placeholders for them and the copy reads them from its input stream.
 */
#include "sql/statements.h"

#include "sql/quote.h"

namespace ferrowain::sql {

std::string countStatement(const std::string& table) { return "SELECT COUNT(*) FROM " + quoteName(table); }

std::string selectStatement(const std::string& table, const std::vector<std::string>& columns) {
  return "SELECT " + quoteJoin(columns) + " FROM " + quoteName(table);
}

std::string scanStatement(const std::string& table, const std::vector<std::string>& columns,
                          const std::vector<std::string>& keys, const std::set<std::string>& byteOrderKeys) {
  // keys must not be empty, or the text would end in a bare ORDER BY.
  std::string sql = selectStatement(table, columns) + " ORDER BY ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) sql.push_back(',');
    sql += quoteName(keys[i]);
    if (byteOrderKeys.count(keys[i])) sql += " COLLATE \"C\"";
  }
  return sql;
}

std::string insertStatement(const std::string& table, const std::vector<std::string>& columns) {
  std::string sql = "INSERT INTO " + quoteName(table) + " (" + quoteJoin(columns) + ") VALUES (";
  // PostgreSQL numbers parameters from 1, so three columns give $1,$2,$3, in column order.
  for (std::size_t i = 1; i <= columns.size(); ++i) {
    if (i > 1) sql.push_back(',');
    sql += "$" + std::to_string(i);
  }
  return sql + ") ON CONFLICT DO NOTHING";
}

std::string copyInStatement(const std::string& table, const std::vector<std::string>& columns) {
  return "COPY " + quoteName(table) + " (" + quoteJoin(columns) + ") FROM STDIN";
}

std::string joinSnapshotStatement(const std::string& snapshotID) {
  // PostgreSQL imports a snapshot only at REPEATABLE READ or above, so the level is set first. The
  // ID is a string literal, hence the single quote.
  return "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY; SET TRANSACTION SNAPSHOT " +
         quoteName(snapshotID, "'");
}

}  // namespace ferrowain::sql
