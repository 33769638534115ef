#include "ferrowain/migrate/row_copy.h"

#include "common/error.h"
#include "ferrowain/checksum.h"
#include "ferrowain/migrate/target_catalogue.h"
#include "ferrowain/progress.h"
#include "sql/pg_cancel.h"
#include "sql/pg_copy.h"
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
  sql::CopyIn copy(conn, cat("COPY ", quoteName(table), " (", quoteJoin(loop.cols, "\""), ") FROM STDIN"),
                   loop.kinds);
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
  sql::PipelinedStatement insert(conn, insertStatement(table, loop.cols));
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
void copyFrom(sql::PgPool& db, sql::SqliteStmt& rows, const std::string& table, const std::vector<std::string>& cols,
              ChecksumChain* chain, RowProgress* progress, sql::CancelGroup* cancel) {
  TargetTable shape = targetColumns(db, table);
  CopyLoop loop{rows, cols, rowFormOf(shape, cols), {}, chain, progress, cancel};
  for (const std::string& c : cols) {
    bool bytea = false;
    for (std::size_t i = 0; i < shape.columns.size(); ++i)
      if (shape.columns[i] == c) bytea = shape.types[i] == "bytea";
    loop.kinds.push_back(bytea ? sql::CopyColumn::Bytea : sql::CopyColumn::Text);
  }

  // Released in reverse order: the cancel registration, the transaction
  // (rolled back unless committed); the caller's source rows last.
  sql::Transaction tx(db);
  sql::CancelGroup::Scope cancellable(cancel, tx.conn());
  // No other writer may add rows between the look and the load: COPY has no
  // ON CONFLICT, so it is only for a table that is empty and stays so.
  tx.conn().exec(cat("LOCK TABLE ", quoteName(table), " IN SHARE ROW EXCLUSIVE MODE"));
  std::vector<Value> any;
  bool empty = !tx.conn().queryRow(cat("SELECT 1 FROM ", quoteName(table), " LIMIT 1"), {}, any);
  if (empty)
    copyIn(tx.conn(), table, loop);
  else
    insertEach(tx.conn(), table, loop);
  tx.commit();
  if (progress) progress->done(loop.copied);
}

}  // namespace

void copyRows(sql::PgPool& db, sql::SqliteDb& src, const std::string& table, const std::vector<std::string>& cols,
              RowProgress* progress) {
  sql::SqliteStmt rows = src.prepare(cat("SELECT ", quoteJoin(cols, "\""), " FROM ", quoteName(table)));
  copyFrom(db, rows, table, cols, nullptr, progress, nullptr);
}

TableSum copyRowsWithChecksum(sql::PgPool& db, sql::SqliteDb& src, const std::string& table,
                              const std::vector<std::string>& cols, const std::vector<std::string>& keys,
                              const BoolSet& bools, RowProgress* progress, sql::CancelGroup* cancel) {
  sql::SqliteStmt rows = src.prepare(scanStatement(table, cols, keys));
  ChecksumChain chain(cols, bools);
  copyFrom(db, rows, table, cols, &chain, progress, cancel);
  return chain.sum();
}

}  // namespace ferrowain::migrate
