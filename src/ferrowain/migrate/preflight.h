// Every check migrate makes before it writes anything to the target: no
// table, extension, control table or artifact directory exists because of a
// run that this refuses. It reads the source and the target's catalogue and
// writes nothing, so a command that only plans a migration runs it as is.
//
// Refused, each with one line:
// - a source of a schema version newer than the registry's newest;
// - a source column of a copied table that the target table will not have
//   (its data would be left behind);
// - a target that can not be reached (the message of the store's opening);
// - a target that is neither this backend's database (schema_migrations in
//   its current schema) nor empty (no table, view or sequence there): the
//   guard's line for business rows when its copied tables hold rows, else a
//   line naming what is there;
// - a backend database recording a version this build does not know;
// - a backend database at the newest version whose copied tables have
//   another shape than that version gives them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferrowain::sql {
class PgPool;
class SqliteDb;
}  // namespace ferrowain::sql

namespace ferrowain::migrate {

struct Preflight {
  std::vector<std::string> tables;   // the copied tables the source has, in copy order
  bool targetEmpty = false;          // nothing in the target's current schema
  std::vector<int64_t> targetVersions;  // what its schema_migrations records
  std::vector<int64_t> pendingVersions;  // what the schema step will apply
  bool shapeChecked = false;         // the target was at the newest version and its tables were compared
};

// The source side alone.
std::vector<std::string> checkSource(sql::SqliteDb& src, int64_t srcVersion);

// The target side alone, for the given copied tables.
Preflight checkTarget(sql::PgPool& db, const std::vector<std::string>& tables);

// Both, source first. Returns what it found; throws the refusal.
Preflight preflight(sql::SqliteDb& src, int64_t srcVersion, sql::PgPool& db);

}  // namespace ferrowain::migrate
