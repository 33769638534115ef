// What the target database is before anything is written to it: a database
// of this backend (its schema_migrations table exists, with the versions it
// records) or not, and the relations its current schema holds. Read from the
// catalogue only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferrowain::sql {
class PgPool;
}

namespace ferrowain::target {

struct TargetKind {
  bool backendDatabase = false;     // schema_migrations exists in the current schema
  std::vector<int64_t> versions;    // what it records, ascending (empty when it does not exist)
  std::vector<std::string> relations;  // tables, views, sequences, foreign tables of the current schema, by name
  bool readOnly = false;            // a new transaction of this role and database cannot write
  bool utf8 = true;                 // server_encoding is UTF8 (else SQL_ASCII, which takes any bytes)
  int64_t blockSize = 8192;         // the server's page size, which bounds an index entry
};

TargetKind probeTarget(sql::PgPool& db);

}  // namespace ferrowain::target
