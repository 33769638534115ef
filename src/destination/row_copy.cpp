#include "destination/row_copy.h"

#include <cstdint>
#include <functional>
#include <vector>

#include "common/error.h"
#include "common/messages.h"
#include "sql/pg_copy.h"
#include "sql/pg_pipeline.h"
#include "sql/pg_transaction.h"
#include "sql/quote.h"
#include "sql/statements.h"

namespace ferrowain::target {

using sql::Value;
using sql::ValueView;

namespace {

// The key of the source row sent n-th (from 0), read again in the order sent.
using KeyLookup = std::function<std::string(int64_t)>;

// The line COPY's context names for the row it refused (from 1), 0 when it
// names none. The context ends with the COPY's own line ("COPY t, line 5",
// in the server's language); lines before it come from triggers.
int64_t copyLine(const std::string& context, const std::string& table) {
  std::size_t at = context.rfind(table);
  if (at == std::string::npos) return 0;
  at += table.size();
  while (at < context.size() && context[at] != '\n' && (context[at] < '0' || context[at] > '9')) ++at;
  int64_t n = 0;
  while (at < context.size() && context[at] >= '0' && context[at] <= '9' && n < (INT64_MAX - 9) / 10)
    n = n * 10 + (context[at++] - '0');
  return n;
}

// A refusal of the server about the data (a constraint, a value, a trigger's
// exception, an entry too wide), told apart by its code from one about the
// connection or a cancel, which names no row.
bool refusesData(const Error& e) {
  const std::string& s = e.sqlstate();
  return s.rfind("23", 0) == 0 || s.rfind("22", 0) == 0 || s.rfind("P0", 0) == 0 || s.rfind("54", 0) == 0;
}

// The server's refusal with the row it refused: the constraint and the
// row's key where the server named a row, the constraint and the server's
// DETAIL (the key's values) where it refused the table as a whole.
[[noreturn]] void nameRefusedRow(const Error& e, int64_t row, const KeyLookup& keyAt) {
  if (!refusesData(e)) throw e;
  const Error::ServerFields& f = e.serverFields();
  std::string key;
  if (row >= 0) {
    try {
      key = keyAt(row);
    } catch (const Error&) {
      // The server's own line is still the cause.
    }
  }
  if (!key.empty() && !f.constraint.empty()) throw rewrapped(e, msg::fill(msg::kRowRefusedByConstraint, f.constraint, key, e.what()));
  if (!key.empty()) throw rewrapped(e, msg::fill(msg::kRowRefused, key, e.what()));
  if (!f.constraint.empty() && !f.detail.empty())
    throw rewrapped(e, msg::fill(msg::kKeysRefusedByConstraint, f.constraint, e.what(), f.detail));
  throw e;
}

struct CopyLoop {
  sql::SqliteStmt& rows;
  const std::vector<std::string>& cols;
  RowForm form;
  std::vector<sql::CopyColumn> kinds;
  ChecksumChain* chain;
  RowProgress* progress;
  sql::CancelGroup* cancel;
  int64_t copied = 0;

  // Reads the next source row in its target form; false at the end. The
  // values are views into SQLite's row, valid until the next read: each is
  // sent and chained before that, so a large value is never copied whole.
  bool next(std::vector<ValueView>& row) {
    if (cancel != nullptr && cancel->stopped()) throw Error(msg::fill(msg::kCopyCancelled));
    if (!rows.nextView(row)) return false;
    // Every value goes in as the target column will hold it (booleans from
    // SQLite's integers among them), or the table is refused.
    form.apply(row);
    return true;
  }
  void done(const std::vector<ValueView>& row) {
    if (chain) chain->add(row);
    if (progress) progress->tick(++copied);
  }
};

// The secondary indexes worth building after the load: a table's plain
// indexes (none behind a constraint, which keys and foreign keys rely on,
// none clustered, marking the replica identity, in a tablespace of its own
// or commented, so its definition alone restores it), when it has two or
// more. Building an index from all rows at once costs far less than adding
// the rows one by one; one such index does not repay the drop.
std::vector<std::pair<std::string, std::string>> indexesToRebuild(sql::PgConnection& conn, const std::string& table) {
  std::vector<std::pair<std::string, std::string>> out;
  auto rows = conn.query(
      "SELECT i.indexrelid::regclass::text, pg_get_indexdef(i.indexrelid) FROM pg_index i "
      "JOIN pg_class c ON c.oid=i.indexrelid "
      "WHERE i.indrelid=$1::regclass AND NOT i.indisprimary AND NOT i.indisclustered AND NOT i.indisreplident "
      "AND i.indisvalid AND c.reltablespace=0 AND obj_description(i.indexrelid, 'pg_class') IS NULL "
      "AND NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conindid=i.indexrelid) ORDER BY i.indexrelid",
      {Value::text(sql::quoteName(table))});
  std::vector<Value> row;
  while (rows->next(row)) out.emplace_back(row.at(0).s, row.at(1).s);
  if (out.size() < 2) out.clear();
  return out;
}

// The table's foreign keys worth adding after the load: checked row by row,
// each costs a trigger and a lookup in the parent for every row, several
// times COPY's own work; added after it, one join checks every row at once,
// by the same rule and with the same message. Kept in place are keys not
// yet validated (adding one validates it, which the table never asked for),
// keys inherited or of a partition, and commented ones. Ordered by parent,
// so that tables loaded at once lock shared parents in one order.
std::vector<std::pair<std::string, std::string>> foreignKeysToRebuild(sql::PgConnection& conn,
                                                                      const std::string& table) {
  std::vector<std::pair<std::string, std::string>> out;
  auto rows = conn.query(
      "SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint "
      "WHERE conrelid=$1::regclass AND contype='f' AND convalidated AND conislocal AND coninhcount=0 "
      "AND conparentid=0 AND obj_description(oid, 'pg_constraint') IS NULL ORDER BY confrelid, conname",
      {Value::text(sql::quoteName(table))});
  std::vector<Value> row;
  while (rows->next(row)) out.emplace_back(row.at(0).s, row.at(1).s);
  return out;
}

// COPY into a table that holds no row: one statement for the whole table,
// its secondary indexes (where it has several) and its foreign keys built
// after it, in the same transaction.
void copyIn(sql::PgConnection& conn, const std::string& table, CopyLoop& loop, const KeyLookup& keyAt) {
  auto rebuilt = indexesToRebuild(conn, table);
  auto keys = foreignKeysToRebuild(conn, table);
  const std::string alter = "ALTER TABLE " + sql::quoteName(table);
  for (const auto& key : keys) conn.exec(cat(alter, " DROP CONSTRAINT ", sql::quoteName(key.first)));
  for (const auto& index : rebuilt) conn.exec(cat("DROP INDEX ", index.first));
  sql::CopyIn copy(conn, sql::copyInStatement(table, loop.cols), loop.kinds);
  std::vector<ValueView> row;
  while (loop.next(row)) {
    // The row's form refuses such values first, with the row's key; this
    // holds for a table whose columns it leaves alone.
    int refused = copy.put(row);
    if (refused >= 0) throw Error(msg::fill(msg::kValueHasNul, loop.cols[static_cast<std::size_t>(refused)]));
    loop.done(row);
  }
  withPrefix(msg::kInsertPrefix.text, [&] {
    try {
      copy.finish();
    } catch (const Error& e) {
      nameRefusedRow(e, copyLine(e.serverFields().context, table) - 1, keyAt);
    }
    // A duplicate under a unique one fails here, and the table with it.
    for (const auto& index : rebuilt) {
      if (loop.cancel != nullptr && loop.cancel->stopped()) throw Error(msg::fill(msg::kCopyCancelled));
      try {
        conn.exec(index.second);
      } catch (const Error& e) {
        nameRefusedRow(e, -1, keyAt);
      }
    }
    // A row without its parent fails here, and the table with it.
    for (const auto& key : keys) {
      if (loop.cancel != nullptr && loop.cancel->stopped()) throw Error(msg::fill(msg::kCopyCancelled));
      try {
        conn.exec(cat(alter, " ADD CONSTRAINT ", sql::quoteName(key.first), " ", key.second));
      } catch (const Error& e) {
        nameRefusedRow(e, -1, keyAt);
      }
    }
  });
}

// The prepared insert per row: rows already there are skipped.
void insertEach(sql::PgConnection& conn, const std::string& table, CopyLoop& loop, const KeyLookup& keyAt) {
  sql::PipelinedStatement insert(conn, sql::insertStatement(table, loop.cols));
  auto named = [&](auto&& step) {
    withPrefix(msg::kInsertPrefix.text, [&] {
      try {
        step();
      } catch (const Error& e) {
        nameRefusedRow(e, insert.failedRow(), keyAt);
      }
    });
  };
  std::vector<ValueView> row;
  while (loop.next(row)) {
    named([&] { insert.execute(row); });
    loop.done(row);
  }
  named([&] { insert.finish(); });
}

// The copy loop over an open source statement. With a chain, every row is
// also fed to it as inserted, in the form the target holds it: what the
// source scan of a table found done gives with the same form.
void copyFrom(sql::PgPool& db, sql::SqliteStmt& rows, const TargetTable& t, ChecksumChain* chain,
              RowProgress* progress, sql::CancelGroup* cancel, const KeyLookup& keyAt) {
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
    copyIn(tx.conn(), t.name, loop, keyAt);
  else
    insertEach(tx.conn(), t.name, loop, keyAt);
  tx.commit();
  if (progress) progress->done(loop.copied);
}

// Reads the statement again to its n-th row: only after the server refused
// a row, so its cost is that of a failed table's copy. The handle reads one
// state of the file, so the rows come in the order they were sent.
KeyLookup keyLookup(sql::SqliteDb& src, const TargetTable& t, const std::string& statement) {
  return [&src, &t, statement](int64_t n) {
    sql::SqliteStmt again = src.prepare(statement);
    std::vector<ValueView> row;
    for (int64_t i = 0; again.nextView(row); ++i)
      if (i == n) return rowFormOf(t).describeKey(row);
    return std::string();
  };
}

}  // namespace

void copyRows(sql::PgPool& db, sql::SqliteDb& src, const TargetTable& t, RowProgress* progress) {
  std::string statement = sql::selectStatement(t.name, t.columns);
  sql::SqliteStmt rows = src.prepare(statement);
  copyFrom(db, rows, t, nullptr, progress, nullptr, keyLookup(src, t, statement));
}

TableSum copyRowsWithChecksum(sql::PgPool& db, sql::SqliteDb& src, const TargetTable& t, RowProgress* progress,
                              sql::CancelGroup* cancel) {
  std::string statement = sql::scanStatement(t.name, t.columns, t.keys);
  sql::SqliteStmt rows = src.prepare(statement);
  ChecksumChain chain(t.columns, t.bools);
  copyFrom(db, rows, t, &chain, progress, cancel, keyLookup(src, t, statement));
  return chain.sum();
}

}  // namespace ferrowain::target
