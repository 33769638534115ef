// The shape of a target table as the catalogue describes it, held against the
// shape the registry's newest version gives that table. A table of another
// shape (a column retyped or dropped by hand, a NOT NULL removed, another
// primary key) would take the copy's values through conversions the source
// never made, and the checksums of both sides, which read the target's
// catalogue, would not see it.
#pragma once

#include <string>
#include <vector>

#include "store/schema/table_shapes.h"

namespace ferrowain::sql {
class PgPool;
}

namespace ferrowain::target {

// The table in the current schema; no columns when it does not exist. vec_pg
// is left out, as in the registry's shapes.
store::TableShape targetTableShape(sql::PgPool& db, const std::string& table);

// The first difference of got from want as the refusal line, "" when equal.
std::string shapeDifference(const store::TableShape& want, const store::TableShape& got);

// Throws the first difference of any of the tables (copied tables only).
void checkTargetShapes(sql::PgPool& db, const std::vector<std::string>& tables);

}  // namespace ferrowain::target
