#include "ferrowain/migrate/verification.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "common/error.h"
#include "common/interrupt.h"
#include "ferrowain/migrate/target_catalogue.h"
#include "sql/pg_cancel.h"
#include "sql/pg_pool.h"
#include "sql/pg_transaction.h"

namespace ferrowain::migrate {

namespace {

std::string lockStatement(const std::vector<TableEntry>& tables) {
  std::string names;
  for (const TableEntry& e : tables) {
    if (!names.empty()) names += ", ";
    names += quoteName(e.table);
  }
  return cat("LOCK TABLE ", names, " IN SHARE MODE");
}

// Reads one table in the snapshot of conn's transaction.
TableSum scanIn(sql::PgPool& db, sql::PgConnection& conn, const TableEntry& e, RowProgress* progress) {
  // The shape is read anew: the catalogue may have changed since the copy.
  TargetTable shape = targetColumns(db, e.table);
  BoolSet bools = boolColumns(db, e.table, shape.columns);
  std::unique_ptr<sql::RowStream> rows = conn.query(scanStatement(e.table, shape.columns, shape.keys, shape.textKeys));
  return scanChecksum(*rows, shape.columns, bools, progress);
}

std::string mismatch(const TableEntry& e, const TableSum& target) {
  return cat("表 ", e.table, " 校验不符：count ", target.count, "/", e.sourceCount, " checksum ",
             digestPrefix(target.checksum), "/", digestPrefix(e.checksum));
}

// Scans every table on jobs connections sharing the snapshot `snapshot`.
// Returns the results by table; the first scan error is rethrown.
std::vector<TableSum> scanShared(sql::PgPool& db, const std::vector<TableEntry>& tables, const std::string& snapshot,
                                 int jobs) {
  std::vector<TableSum> sums(tables.size());
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;
  sql::CancelGroup cancel;
  auto worker = [&] {
    try {
      sql::Transaction tx(db);
      sql::CancelGroup::Scope cancellable(&cancel, tx.conn());
      tx.conn().exec(cat("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY; SET TRANSACTION SNAPSHOT ",
                         quoteName(snapshot, "'")));
      for (std::size_t i; !cancel.stopped() && (i = next.fetch_add(1)) < tables.size();) {
        interrupt::throwIfRequested();
        sums[i] = withPrefix(cat("table ", tables[i].table, ": "), [&] { return scanIn(db, tx.conn(), tables[i], nullptr); });
      }
      tx.commit();
    } catch (...) {
      std::lock_guard<std::mutex> hold(mu);
      if (!failure) failure = std::current_exception();
      cancel.cancel();
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < jobs; ++k) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  return sums;
}

}  // namespace

void verifyTables(sql::PgPool& db, const std::string&, const std::vector<TableEntry>& tables, ProgressLine* line,
                  int jobs, const std::function<void(sql::PgConnection&)>& recordFinish) {
  sql::Transaction tx(db);
  tx.conn().exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
  // LOCK takes no snapshot, so the snapshot of the first query below comes
  // after every lock is granted.
  if (!tables.empty()) tx.conn().exec(lockStatement(tables));
  std::vector<TableSum> sums;
  if (jobs > 1 && tables.size() > 1) {
    if (line) line->show(cat("校验 ", tables.size(), " 表（", jobs, " 连接）…"));
    std::vector<sql::Value> row;
    tx.conn().queryRow("SELECT pg_export_snapshot()", {}, row);
    sums = scanShared(db, tables, row.at(0).s, std::min<int>(jobs, static_cast<int>(tables.size())));
  } else {
    std::size_t index = 0;
    for (const TableEntry& e : tables) {
      interrupt::throwIfRequested();
      RowProgress checking(line, cat("校验 ", ++index, "/", tables.size(), " ", e.table), e.sourceCount);
      sums.push_back(scanIn(db, tx.conn(), e, &checking));
    }
  }
  for (std::size_t i = 0; i < tables.size(); ++i)
    if (sums[i].count != tables[i].sourceCount || sums[i].checksum != tables[i].checksum)
      throw Error(mismatch(tables[i], sums[i]));
  if (recordFinish) recordFinish(tx.conn());
  tx.commit();
}

}  // namespace ferrowain::migrate
