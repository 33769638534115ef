// Every check migrate makes before it writes anything to the target: no
// table, extension, control table, artifact directory or report exists
// because of a run that this refuses. It reads the source, the target's
// catalogue and the report's place, and writes nothing, so plan runs exactly
// this and says what migrate would say.
//
// The checks are one table (checksBeforeWrite), run in its order; a new
// refusal is one function and one row there, and both commands have it.
// Refused, each with one line:
// - a snapshot failing SQLite's integrity check (the quick one for migrate);
// - a source of a schema version newer than the registry's newest;
// - a source column of a copied table that the target table will not have
//   (its data would be left behind);
// - an owner the source's rows name and its users lack;
// - a report place (migrate's --out) where no file can be written;
// - an artifact directory that cannot be made beside the snapshot;
// - a target that can not be reached (the message of the store's opening);
// - a pooler between tool and server that does not keep a session;
// - a target that is neither this backend's database (schema_migrations in
//   its current schema) nor empty (no table, view or sequence there): the
//   guard's line for business rows when its copied tables hold rows, else a
//   line naming what is there;
// - sessions that cannot write;
// - a backend database recording a version this build does not know;
// - a schema step the role could not run: no schema to create in, no
//   CREATE on it, pg_trgm missing or not creatable, or installed where the
//   schema step cannot see it;
// - a backend database at the newest version whose copied tables have
//   another shape than that version gives them;
// - the identity guard's refusals (another migration, another snapshot);
// - a target that allows fewer connections than the run holds at once
//   (they are opened on db and kept there for the run);
// - rows of the snapshot the target would refuse (data_check.h), read last
//   since it reads every row.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "destination/write_rights.h"
#include "ferrowain/migrate/data_check.h"

namespace ferrowain::sql {
class PgPool;
class SqliteDb;
}  // namespace ferrowain::sql

namespace ferrowain::migrate {

// The run asked for: what the command line gives and what the command read
// of the snapshot it opened.
struct RunRequest {
  std::string sourcePath;
  const struct stat* sourceFile = nullptr;  // the file checked at opening, for more readers of it
  int64_t sourceVersion = 0;
  std::string snapshotID;
  // migrate: the id is still being read beside the checks before the
  // guard's; that check waits for it here.
  std::function<std::string()> awaitSnapshotID;
  std::string migrationID;  // "" (plan without one): the guard is not asked
  std::string reportPath;   // migrate's --out; "" = standard output, nothing to check
  int jobs = 1;
  // catch-up sizes its own pool; the reservation counts what migrate holds.
  bool reserveConnections = true;
  std::size_t dataLimit = 1;       // rows the data check keeps per rule
  // plan: the data check's findings are kept for the listing and refused
  // by the caller after it (refuseDataProblems), not thrown by the check.
  bool listDataProblems = false;
  // plan: the whole integrity check; migrate runs the quick one here and
  // the whole one beside the copy.
  bool fullIntegrityCheck = false;
  // catch-up: none here; it runs the whole one beside its difference.
  bool integrityCheck = true;
  // catch-up: no data check here; it runs it beside its difference.
  bool dataCheck = true;
};

struct Preflight {
  std::vector<std::string> tables;   // the copied tables the source has, in copy order
  bool targetEmpty = false;          // nothing in the target's current schema
  bool backendDatabase = false;      // schema_migrations in the current schema
  std::vector<int64_t> targetVersions;  // what its schema_migrations records
  std::vector<int64_t> pendingVersions;  // what the schema step will apply
  target::WriteRights rights;        // what the role may create there
  bool shapeChecked = false;         // the target was at the newest version and its tables were compared
  bool utf8Target = true;            // the target keeps texts as UTF8
  int64_t blockSize = 8192;          // the target server's page size
  DataProblems data;                 // the rows the target would refuse (the data check, last)
  int connections = 0;               // what the run holds at once, all opened on the checks' pool
};

// What a check is given, and what the checks before it found.
struct CheckContext {
  const RunRequest& run;
  sql::SqliteDb& src;
  sql::PgPool& db;
  Preflight& found;
};

// One refusal: throws its line, writes nothing.
struct Check {
  const char* name;  // for a test's listing, never shown to an operator
  void (*run)(CheckContext&);
};

// Every check, in the order they run: the source's first (they need no
// server), then the report's place, then the target's.
const std::vector<Check>& checksBeforeWrite();

// Runs them all on db (a pool of at least two connections). Returns what
// they found; throws the first refusal.
Preflight checkBeforeWrite(const RunRequest& run, sql::SqliteDb& src, sql::PgPool& db);

}  // namespace ferrowain::migrate
