#include "target/row_copy.h"

#include <vector>

#include "common/error.h"
#include "sql/pg_copy.h"
#include "sql/pg_pipeline.h"
#include "sql/pg_transaction.h"
#include "sql/quote.h"
#include "sql/statements.h"

namespace ferrowain::target {

using sql::Value;

namespace {

struct CopyLoop {
  sql::SqliteStmt& rows;
  const std::vector<std::string>& cols;
  RowForm form;
  std::vector<sql::CopyColumn> kinds;
  ChecksumChain* chain;
  RowProgress* progress;
  sql::CancelGroup* cancel;
  int64_t copied = 0;

  // Reads the next source row in its target form; false at the end.
  bool next(std::vector<Value>& row) {
    if (cancel != nullptr && cancel->stopped()) throw Error(kCopyCancelled);
    if (!rows.next(row)) return false;
    // Every value goes in as the target column will hold it (booleans from
    // SQLite's integers among them), or the table is refused.
    form.apply(row);
    return true;
  }
  void done(const std::vector<Value>& row) {
    if (chain) chain->add(row);
    if (progress) progress->tick(++copied);
  }
};

// COPY into a table that holds no row: one statement for the whole table.
void copyIn(sql::PgConnection& conn, const std::string& table, CopyLoop& loop) {
  sql::CopyIn copy(conn, sql::copyInStatement(table, loop.cols), loop.kinds);
  std::vector<Value> row;
  while (loop.next(row)) {
    // The row's form refuses such values first, with the row's key; this
    // holds for a table whose columns it leaves alone.
    int refused = copy.put(row);
    if (refused >= 0) throw Error(cat("列 ", loop.cols[static_cast<std::size_t>(refused)], " 的值含 NUL 字节"));
    loop.done(row);
  }
  withPrefix("insert: ", [&] { copy.finish(); });
}

// The prepared insert per row: rows already there are skipped.
void insertEach(sql::PgConnection& conn, const std::string& table, CopyLoop& loop) {
  sql::PipelinedStatement insert(conn, sql::insertStatement(table, loop.cols));
  std::vector<Value> row;
  while (loop.next(row)) {
    withPrefix("insert: ", [&] { insert.execute(row); });
    loop.done(row);
  }
  withPrefix("insert: ", [&] { insert.finish(); });
}

// The copy loop over an open source statement. With a chain, every row is
// also fed to it as inserted, in the form the target holds it: what the
// source scan of a table found done gives with the same form.
void copyFrom(sql::PgPool& db, sql::SqliteStmt& rows, const TargetTable& t, ChecksumChain* chain,
              RowProgress* progress, sql::CancelGroup* cancel) {
  CopyLoop loop{rows, t.columns, rowFormOf(t), {}, chain, progress, cancel};
  for (const std::string& type : t.types)
    loop.kinds.push_back(type == "bytea" ? sql::CopyColumn::Bytea : sql::CopyColumn::Text);

  // Released in reverse order: the cancel registration, the transaction
  // (rolled back unless committed); the caller's source rows last.
  sql::Transaction tx(db);
  sql::CancelGroup::Scope cancellable(cancel, tx.conn());
  // No other writer may add rows between the look and the load: COPY has no
  // ON CONFLICT, so it is only for a table that is empty and stays so.
  tx.conn().exec("LOCK TABLE " + sql::quoteName(t.name) + " IN SHARE ROW EXCLUSIVE MODE");
  std::vector<Value> any;
  bool empty = !tx.conn().queryRow("SELECT 1 FROM " + sql::quoteName(t.name) + " LIMIT 1", {}, any);
  if (empty)
    copyIn(tx.conn(), t.name, loop);
  else
    insertEach(tx.conn(), t.name, loop);
  tx.commit();
  if (progress) progress->done(loop.copied);
}

}  // namespace

void copyRows(sql::PgPool& db, sql::SqliteDb& src, const TargetTable& t, RowProgress* progress) {
  sql::SqliteStmt rows = src.prepare(sql::selectStatement(t.name, t.columns));
  copyFrom(db, rows, t, nullptr, progress, nullptr);
}

TableSum copyRowsWithChecksum(sql::PgPool& db, sql::SqliteDb& src, const TargetTable& t, RowProgress* progress,
                              sql::CancelGroup* cancel) {
  sql::SqliteStmt rows = src.prepare(sql::scanStatement(t.name, t.columns, t.keys));
  ChecksumChain chain(t.columns, t.bools);
  copyFrom(db, rows, t, &chain, progress, cancel);
  return chain.sum();
}

}  // namespace ferrowain::target
