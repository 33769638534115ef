// What a comparison table by table cannot see: tables of the target that the
// source has no table for but that hold rows, and sequences behind serial or
// identity columns that would hand out a value the column already holds.
// Everything is read on the given connection, inside its transaction.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sql/pg_connection.h"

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
