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

// "id=b" or "owner=a,scope=b": the key of a row for a message that names it.
std::string keyText(const std::vector<std::string>& cols, const std::vector<std::string>& keys,
                    const std::vector<Value>& row) {
  std::string out;
  for (const std::string& k : keys.empty() ? cols : keys)
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (cols[i] != k) continue;
      if (!out.empty()) out += ",";
      const Value& v = row[i];
      out += k + "=";
      switch (v.kind) {
        case Value::Kind::Null: out += "NULL"; break;
        case Value::Kind::Int: out += std::to_string(v.i); break;
        case Value::Kind::Float: out += sql::pgFloatText(v.f); break;
        case Value::Kind::Bool: out += v.b ? "true" : "false"; break;
        default: out += v.s;
      }
    }
  return out;
}

[[noreturn]] void refuseNul(const std::vector<std::string>& cols, const std::vector<std::string>& keys,
                            const std::vector<Value>& row, std::size_t column) {
  throw Error(cat("列 ", cols[column], " 键 ", keyText(cols, keys, row), " 的值含 NUL 字节：PostgreSQL 文本无法保存"));
}

// A value bound for a column other than bytea must not hold a NUL byte: no
// PostgreSQL text can, and the refusal names the row, which the server's
// encoding error would not.
int nulColumn(const std::vector<Value>& row, const std::vector<sql::CopyColumn>& kinds) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    const Value& v = row[i];
    if ((v.kind == Value::Kind::Text || v.kind == Value::Kind::Bytes) && kinds[i] != sql::CopyColumn::Bytea &&
        v.s.find('\0') != std::string::npos)
      return static_cast<int>(i);
  }
  return -1;
}

struct CopyLoop {
  sql::SqliteStmt& rows;
  const std::vector<std::string>& cols;
  const std::vector<std::string>& keys;
  std::vector<bool> isBool;
  std::vector<sql::CopyColumn> kinds;
  ChecksumChain* chain;
  RowProgress* progress;
  sql::CancelGroup* cancel;
  int64_t copied = 0;

  // Reads the next source row with booleans converted; false at the end.
  bool next(std::vector<Value>& row) {
    if (cancel != nullptr && cancel->stopped()) throw Error(kCopyCancelled);
    if (!rows.next(row)) return false;
    // SQLite keeps booleans as integers; the target column wants true/false.
    for (std::size_t i = 0; i < row.size(); ++i)
      if (isBool[i]) row[i].setBool(sqliteBool(row[i]));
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
    int refused = copy.put(row);
    if (refused >= 0) refuseNul(loop.cols, loop.keys, row, static_cast<std::size_t>(refused));
    loop.done(row);
  }
  withPrefix("insert: ", [&] { copy.finish(); });
}

// The prepared insert per row: rows already there are skipped.
void insertEach(sql::PgConnection& conn, const std::string& table, CopyLoop& loop) {
  sql::PipelinedStatement insert(conn, insertStatement(table, loop.cols));
  std::vector<Value> row;
  while (loop.next(row)) {
    int refused = nulColumn(row, loop.kinds);
    if (refused >= 0) refuseNul(loop.cols, loop.keys, row, static_cast<std::size_t>(refused));
    withPrefix("insert: ", [&] { insert.execute(row); });
    loop.done(row);
  }
  withPrefix("insert: ", [&] { insert.finish(); });
}

// The copy loop over an open source statement. With a chain, every row is
// also fed to it as inserted (booleans already converted, which is what the
// checksum makes of them anyway).
void copyFrom(sql::PgPool& db, sql::SqliteStmt& rows, const std::string& table, const std::vector<std::string>& cols,
              const std::vector<std::string>& keys, ChecksumChain* chain, RowProgress* progress,
              sql::CancelGroup* cancel) {
  BoolSet bools = boolColumns(db, table, cols);
  std::set<std::string> bytea = byteaColumns(db, table);
  CopyLoop loop{rows, cols, keys, {}, {}, chain, progress, cancel};
  for (const std::string& c : cols) {
    loop.isBool.push_back(bools.count(c) != 0);
    loop.kinds.push_back(bytea.count(c) ? sql::CopyColumn::Bytea : sql::CopyColumn::Text);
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
  copyFrom(db, rows, table, cols, targetColumns(db, table).keys, nullptr, progress, nullptr);
}

TableSum copyRowsWithChecksum(sql::PgPool& db, sql::SqliteDb& src, const std::string& table,
                              const std::vector<std::string>& cols, const std::vector<std::string>& keys,
                              const BoolSet& bools, RowProgress* progress, sql::CancelGroup* cancel) {
  sql::SqliteStmt rows = src.prepare(scanStatement(table, cols, keys));
  ChecksumChain chain(cols, bools);
  copyFrom(db, rows, table, cols, keys, &chain, progress, cancel);
  return chain.sum();
}

}  // namespace ferrowain::migrate
