#include "destination/locked_snapshot.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/messages.h"
#include "sql/pg_cancel.h"
#include "sql/quote.h"
#include "sql/statements.h"
#include "destination/target_table.h"

namespace ferrowain::target {

namespace {

std::string lockStatement(const std::vector<std::string>& tables) {
  std::string names;
  for (const std::string& t : tables) {
    if (!names.empty()) names += ", ";
    names += sql::quoteName(t);
  }
  return "LOCK TABLE " + names + " IN SHARE MODE";
}

// One table read in the snapshot of conn's transaction, its shape read through db.
TableSum scanOn(sql::PgPool& db, sql::PgConnection& conn, const std::string& table, RowProgress* progress) {
  TargetTable t = readTargetTable(db, table);
  std::unique_ptr<sql::RowStream> rows = conn.queryBinary(sql::scanStatement(t.name, t.columns, t.keys, t.textKeys));
  return scanChecksum(*rows, t.columns, t.bools, progress);
}

}  // namespace

LockedSnapshot::LockedSnapshot(sql::PgPool& db, const std::vector<std::string>& tables) : db_(db), tx_(db) {
  tx_.conn().exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
  if (!tables.empty()) tx_.conn().exec(lockStatement(tables));
}

TableSum LockedSnapshot::scan(const std::string& table, RowProgress* progress) {
  return scanOn(db_, tx_.conn(), table, progress);
}

std::vector<TableSum> LockedSnapshot::scanShared(const std::vector<std::string>& tables, int jobs) {
  std::vector<sql::Value> row;
  tx_.conn().queryRow("SELECT pg_export_snapshot()", {}, row);
  const std::string snapshot = row.at(0).s;
  std::vector<TableSum> sums(tables.size());
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;
  sql::CancelGroup cancel;
  auto worker = [&] {
    try {
      sql::Transaction tx(db_);
      sql::CancelGroup::Scope cancellable(&cancel, tx.conn());
      tx.conn().exec(sql::joinSnapshotStatement(snapshot));
      for (std::size_t i; !cancel.stopped() && (i = next.fetch_add(1)) < tables.size();) {
        interrupt::throwIfRequested();
        sums[i] = withPrefix(msg::fill(msg::kTablePrefix, tables[i]), [&] { return scanOn(db_, tx.conn(), tables[i], nullptr); });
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

}  // namespace ferrowain::target
