// Text forms that tests compare whole: a database's catalogue, a JSON text
// without its layout.
#pragma once

#include <string>
#include <vector>

#include "support/pg_fixture.h"

namespace ferrowain::testing {

// Every relation, schema and extension (with its version), the typed columns
// of the public schema, and the migration's bookkeeping rows where its tables
// exist: what any write to the catalogue or the control tables would change.
std::vector<std::string> catalogueDump(const ScratchDatabase& db);

// The JSON text without the whitespace between tokens.
std::string compactOf(const std::string& json);

}  // namespace ferrowain::testing
