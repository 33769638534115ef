#include "ferrowain/migrate/row_copy.h"

#include "common/error.h"
#include "ferrowain/checksum.h"
#include "ferrowain/migrate/target_catalogue.h"
#include "ferrowain/progress.h"
#include "sql/pg_pipeline.h"
#include "sql/pg_pool.h"
#include "sql/pg_transaction.h"
#include "sql/sqlite.h"

namespace ferrowain::migrate {

using sql::Value;

std::string insertStatement(const std::string& table, const std::vector<std::string>& cols) {
  std::string placeholders;
  for (std::size_t i = 1; i <= cols.size(); ++i) {
    if (i > 1) placeholders.push_back(',');
    placeholders += cat("$", i);
  }
  return cat("INSERT INTO ", quoteName(table), " (", quoteJoin(cols, "\""), ") VALUES (", placeholders,
             ") ON CONFLICT DO NOTHING");
}

namespace {

// The copy loop over an open source statement. With a chain, every row is
// also fed to it as inserted, in the form the target holds it: what the
// source scan of a table found done gives with the same form.
void copyFrom(sql::PgPool& db, sql::SqliteStmt& rows, const std::string& table, const std::vector<std::string>& cols,
              ChecksumChain* chain, RowProgress* progress) {
  // Every value goes in as the target column will hold it (booleans from
  // SQLite's integers among them), or the table is refused.
  RowForm form = rowFormOf(targetColumns(db, table), cols);

  // Released in reverse order: statement, transaction (rolled back unless
  // committed); the caller's source rows last.
  sql::Transaction tx(db);
  sql::PipelinedStatement insert(tx.conn(), insertStatement(table, cols));

  std::vector<Value> row;
  int64_t copied = 0;
  while (rows.next(row)) {
    form.apply(row);
    withPrefix("insert: ", [&] { insert.execute(row); });
    if (chain) chain->add(row);
    if (progress) progress->tick(++copied);
  }
  withPrefix("insert: ", [&] { insert.finish(); });
  tx.commit();
  if (progress) progress->done(copied);
}

}  // namespace

void copyRows(sql::PgPool& db, sql::SqliteDb& src, const std::string& table, const std::vector<std::string>& cols,
              RowProgress* progress) {
  sql::SqliteStmt rows = src.prepare(cat("SELECT ", quoteJoin(cols, "\""), " FROM ", quoteName(table)));
  copyFrom(db, rows, table, cols, nullptr, progress);
}

TableSum copyRowsWithChecksum(sql::PgPool& db, sql::SqliteDb& src, const std::string& table,
                              const std::vector<std::string>& cols, const std::vector<std::string>& keys,
                              const BoolSet& bools, RowProgress* progress) {
  sql::SqliteStmt rows = src.prepare(scanStatement(table, cols, keys));
  ChecksumChain chain(cols, bools);
  copyFrom(db, rows, table, cols, &chain, progress);
  return chain.sum();
}

}  // namespace ferrowain::migrate
