// What the newest version's schema makes the target refuse beyond the column
// shapes: the foreign keys and the btree indexes of the copied tables. A
// snapshot is held against these before anything is written, so a row the
// server would refuse halfway through the copy is named up front.
//
// Worked out from the registry itself, not kept as a list: its SQLite
// statements are run on a database in memory and SQLite's catalogue is read
// back. The two dialects declare the same keys and btree indexes (the
// PostgreSQL-only indexes are GIN, which has no entry limit); a PostgreSQL
// test builds the other dialect and compares its catalogue with this.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrowain::store {

struct ForeignKeyRule {
  std::string name;                         // as PostgreSQL names it: <table>_<columns>_fkey
  std::string table;                        // a copied table
  std::vector<std::string> columns;         // in the key's order
  std::string parent;                       // any table of the schema
  std::vector<std::string> parentColumns;   // side by side with columns
};

struct IndexRule {
  std::string name;                   // as PostgreSQL names it (<table>_<columns>_key for a UNIQUE); "" for the primary key
  std::string table;                  // a copied table
  std::vector<std::string> columns;   // in index order
  std::string predicate;              // a partial index's WHERE condition (SQL), "" for none
};

struct EnforcedRules {
  std::vector<ForeignKeyRule> foreignKeys;  // by table in copy order, then name
  std::vector<IndexRule> indexes;           // the primary key first, then by name
};

// Built on first use, never changed.
const EnforcedRules& latestEnforcedRules();

}  // namespace ferrowain::store
