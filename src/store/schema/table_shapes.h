// The shape of every copied table at the registry's newest version, as its
// PostgreSQL statements build it: column names, catalogue types, nullability
// and primary key. migrate holds a target against it before the first copy,
// and a source table may hold no column that is not in it.
//
// Written as data rather than worked out at run time: working it out would
// mean building the tables somewhere in the target, which a check that must
// write nothing cannot do. A PostgreSQL test builds the registry and compares
// its catalogue with this list, so the two cannot drift apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrowain::store {

struct ColumnShape {
  std::string name;
  std::string type;  // information_schema.columns.data_type
  // kGenerated: computed by the server, never copied; its nullability is not compared.
  enum Null { kNullable, kNotNull, kGenerated } null;
};

struct TableShape {
  std::string name;
  std::vector<std::string> primaryKey;  // in key order
  std::vector<ColumnShape> columns;     // in name order; never vec_pg (present only with the vector extension)
};

// The copied tables, in copy order.
const std::vector<TableShape>& latestTableShapes();

// The shape of one copied table, or nullptr for a name that is not copied.
const TableShape* latestTableShape(std::string_view table);

}  // namespace ferrowain::store
