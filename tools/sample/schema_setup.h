// Brings an empty SQLite file to the newest schema version through the
// store's SQLite migration run (the registry's "sqlite" statements, every
// version recorded in schema_migrations).
#pragma once

#include "sql/sqlite.h"

namespace ferrowain::sample {

void createBackendSchema(sql::SqliteDb& db);

}  // namespace ferrowain::sample
