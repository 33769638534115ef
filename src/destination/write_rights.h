// What the role may create in the target, read from the catalogue without
// creating anything: whether pg_trgm is there or could be created by this
// role and where it is, whether the current schema takes new tables, and whether the
// migration's control tables exist already.
#pragma once

#include <string>

#include "sql/pg_pool.h"

namespace ferrowain::target {

struct WriteRights {
  std::string schema;          // current_schema(), "" when the search path names none
  bool createInSchema = false; // CREATE on that schema
  bool trgmInstalled = false;
  std::string trgmSchema;      // where it is installed, "" when it is not
  bool trgmVisible = false;    // its operator classes are found through the search path
  bool trgmAvailable = false;  // the server has the extension's files
  bool trgmCreatable = false;  // a superuser, or a trusted extension and CREATE on the database
  bool controlTables = false;  // migration_control and migration_table_state in the current schema
};

WriteRights probeWriteRights(sql::PgPool& db);

}  // namespace ferrowain::target
