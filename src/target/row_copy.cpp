#include "target/row_copy.h"

#include <vector>

#include "common/error.h"
#include "sql/pg_pipeline.h"
#include "sql/pg_transaction.h"
#include "sql/statements.h"

namespace ferrowain::target {

using sql::Value;

namespace {

// The copy loop over an open source statement. With a chain, every row is
// also fed to it as inserted, in the form the target holds it: what the
// source scan of a table found done gives with the same form.
void copyFrom(sql::PgPool& db, sql::SqliteStmt& rows, const TargetTable& t, ChecksumChain* chain,
              RowProgress* progress) {
  // Every value goes in as the target column will hold it (booleans from
  // SQLite's integers among them), or the table is refused.
  RowForm form = rowFormOf(t);

  // Released in reverse order: statement, transaction (rolled back unless
  // committed); the caller's source rows last.
  sql::Transaction tx(db);
  sql::PipelinedStatement insert(tx.conn(), sql::insertStatement(t.name, t.columns));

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

void copyRows(sql::PgPool& db, sql::SqliteDb& src, const TargetTable& t, RowProgress* progress) {
  sql::SqliteStmt rows = src.prepare(sql::selectStatement(t.name, t.columns));
  copyFrom(db, rows, t, nullptr, progress);
}

TableSum copyRowsWithChecksum(sql::PgPool& db, sql::SqliteDb& src, const TargetTable& t, RowProgress* progress) {
  sql::SqliteStmt rows = src.prepare(sql::scanStatement(t.name, t.columns, t.keys));
  ChecksumChain chain(t.columns, t.bools);
  copyFrom(db, rows, t, &chain, progress);
  return chain.sum();
}

}  // namespace ferrowain::target
