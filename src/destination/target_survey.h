// What a comparison table by table cannot see: tables of the target that the
// source has no table for but that hold rows, and sequences behind serial or
// identity columns that would hand out a value the column already holds.
// Everything is read on the given connection, inside its transaction.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "sql/pg_connection.h"
#include "sql/pg_pool.h"

namespace ferrowain::target {

struct TableRows {
  std::string table;
  int64_t rows = 0;
  std::string error;  // set when the table could not be counted
};

// The tables (plain or partitioned) of the current schema whose names are
// not in known, nor the migration's and the schema step's bookkeeping, that
// hold rows or could not be counted; in name order.
std::vector<TableRows> tablesWithRowsBeyond(sql::PgConnection& conn, const std::set<std::string>& known);

// A table left empty on purpose (leftEmptyTables) found holding rows: how
// many, and the keys of the first ones in key order, each as its columns'
// names and texts.
struct RowsLeftBehind {
  std::string table;
  int64_t rows = 0;
  std::vector<std::vector<std::pair<std::string, std::string>>> keys;
  std::string error;  // set when the table could not be read
};

// The tables left empty that hold rows (at most `limit` keys each) or could
// not be read, in name order. A table the target lacks holds nothing. With
// `throwErrors` a read error is thrown instead of kept.
std::vector<RowsLeftBehind> rowsInTablesLeftEmpty(sql::PgConnection& conn, std::size_t limit, bool throwErrors);
// The names of `tables` that the current schema holds as tables, in the given order.
std::vector<std::string> presentTables(sql::PgPool& db, const std::vector<std::string>& tables);
// "table t: n rows, first key (c=v, ...)": one line for an error message.
std::string describeRowsLeftBehind(const RowsLeftBehind& r);

struct SequenceState {
  std::string table, column, sequence;
  int64_t nextValue = 0;  // what nextval would return
  bool hasMax = false;    // false for an empty column
  int64_t maxValue = 0;
  std::string error;      // set when the sequence could not be read (no privilege on it, say)

  // nextval would give a value the column holds already (or one below it).
  bool behind() const { return error.empty() && hasMax && nextValue <= maxValue; }
};

// Every serial or identity column of the tables with its sequence's state.
std::vector<SequenceState> sequenceStates(sql::PgConnection& conn, const std::vector<std::string>& tables);

}  // namespace ferrowain::target
