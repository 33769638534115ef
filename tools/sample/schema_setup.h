// Brings an empty SQLite file to the newest schema version with the
// registry's "sqlite" statements, recording every version in
// schema_migrations as the backend's own store does.
#pragma once

#include "sql/sqlite.h"

namespace ferrowain::sample {

void createBackendSchema(sql::SqliteDb& db);

}  // namespace ferrowain::sample
