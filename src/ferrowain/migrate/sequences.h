// Rows are copied with their own id values, so the sequences behind serial and
// identity columns have not moved; this sets each to the table's largest id so
// the application's next insert does not collide with a copied row.
#pragma once

#include <string>

namespace ferrowain::sql {
class PgPool;
}

namespace ferrowain::migrate {

// A failing setval throws "setval %s: %w" with the sequence name.
void advanceSequences(sql::PgPool& db, const std::string& table);

}  // namespace ferrowain::migrate
