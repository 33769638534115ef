// SHARE locks on some tables, held on a connection of their own across the
// commit of the transaction that took them first, so that no writer gets
// in between two transactions of one run.
//
// SHARE is compatible with SHARE and conflicts with every mode a writer
// takes (ROW EXCLUSIVE and up). A hold taken while the run's other
// transaction still holds SHARE on a table therefore follows it without a
// gap, provided it is granted at once: a request that waited would queue
// behind a writer already waiting for the table, and that writer would get
// in first. So each lock is asked for with NOWAIT, and a table that is not
// granted at once (a writer queued for it, or a lock of the run's own
// transaction that conflicts, where its writes reached the table) is simply
// not held. The locks go when the hold is destroyed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sql/pg_pool.h"
#include "sql/pg_transaction.h"

namespace ferrowain::target {

class TableHold {
 public:
  // Takes what it can of the tables' locks at once. Nothing is held when the
  // pool has no connection to spare or the server fails the hold
  // otherwise: the hold only spares work, its callers read what it lacks.
  TableHold(sql::PgPool& db, const std::vector<std::string>& tables);
  TableHold(const TableHold&) = delete;
  TableHold& operator=(const TableHold&) = delete;

  // Whether tables[i] (as given) is held.
  bool holds(std::size_t i) const { return held_[i]; }
  // Throws when the holding connection has gone: its locks went with it.
  void check();

 private:
  bool lockAtOnce(const std::vector<std::string>& tables);

  std::optional<sql::Transaction> tx_;
  std::vector<bool> held_;
};

}  // namespace ferrowain::target
