#include "ferrowain/migrate/preflight.h"

#include <algorithm>

#include "common/error.h"
#include "common/messages.h"
#include "ferrowain/migrate/artifact_dir.h"
#include "destination/control_tables.h"
#include "destination/guard_queries.h"
#include "destination/session_keeping.h"
#include "destination/target_kind.h"
#include "destination/target_shape.h"
#include "ferrowain/migrate/connection_budget.h"
#include "ferrowain/migrate/identity_guard.h"
#include "ferrowain/migrate/owner_check.h"
#include "ferrowain/report.h"
#include "source/source.h"
#include "source/source_columns.h"
#include "sql/pg_pool.h"
#include "store/migration_runner.h"
#include "store/schema/registry.h"
#include "store/schema/table_shapes.h"

namespace ferrowain::migrate {

namespace {

// The schema version whose index takes pg_trgm's operator class by its bare
// name, so the extension must be found through the search path.
constexpr int64_t kTrigramIndexVersion = 4;

// SQLite compares column names without regard to ASCII case, so a source
// column "Owner" is read for the target's "owner".
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

// Whether the copy reads and writes a column of that name.
bool copiedColumn(const store::TableShape& shape, const std::string& name) {
  for (const store::ColumnShape& c : shape.columns)
    if (c.null != store::ColumnShape::kGenerated && sameName(c.name, name)) return true;
  return false;
}

// "a, b, c" for the first few names, then how many there are in all.
std::string firstNames(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 5;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > kShown) out += msg::fill(msg::kMoreNames, names.size());
  return out;
}

bool pending(const Preflight& p, int64_t version) {
  return std::find(p.pendingVersions.begin(), p.pendingVersions.end(), version) != p.pendingVersions.end();
}

// ---- the source ----

// First: whatever a damaged file answers to the other checks means nothing.
void snapshotIntegrity(CheckContext& c) {
  if (!c.run.integrityCheck) return;
  std::string failure = c.run.fullIntegrityCheck ? integrityFailure(c.src) : quickCheckFailure(c.src);
  if (!failure.empty()) throw Error::finding(msg::fill(msg::kSnapshotIntegrity, failure));
}

void sourceVersionAndColumns(CheckContext& c) {
  int64_t newest = store::latestMigrationVersion();
  if (c.run.sourceVersion > newest) throw Error::finding(msg::fill(msg::kSourceSchemaNewer, c.run.sourceVersion, newest));
  for (const std::string& table : copyOrder()) {
    if (!sqliteHasTable(c.src, table)) continue;
    c.found.tables.push_back(table);
    const store::TableShape* shape = store::latestTableShape(table);
    if (shape == nullptr) continue;
    for (const std::string& column : sqliteColumns(c.src, table))
      if (!copiedColumn(*shape, column)) throw Error::finding(msg::fill(msg::kSourceColumnUnmapped, table, column));
  }
}

// The copy makes the target's users the source's, so the owner check after
// it is answered by the source's own users now.
void sourceOwners(CheckContext& c) { checkSourceOwners(c.src); }

// ---- the report ----

void reportPlace(CheckContext& c) { checkReportPlace(c.run.reportPath); }

// The store's directory beside the snapshot, which a snapshot on read-only
// storage cannot have.
void artifactDirectory(CheckContext& c) {
  try {
    foreseeArtifactDir(artifactDirFor(c.run.sourcePath));
  } catch (const Error& e) {
    throw e.asFinding();
  }
}

// ---- the target ----

void targetKind(CheckContext& c) {
  // The first contact with the target: an unreachable one reads as it does
  // when the store's opening meets it.
  withPrefix(cat(msg::kOpenTargetPrefix.text, msg::kMigrateLockPrefix.text), [&] { c.db.acquire(); });
  // A pooler that shares server sessions between clients loses the run's
  // lock and its session settings between statements: nothing else holds.
  if (!target::sessionsKept(c.db)) throw Error::finding(msg::fill(msg::kSessionNotKept));
  target::TargetKind kind = target::probeTarget(c.db);
  c.found.targetEmpty = kind.relations.empty();
  c.found.backendDatabase = kind.backendDatabase;
  if (!kind.backendDatabase && !c.found.targetEmpty) {
    int64_t rows = target::businessRows(c.db);
    if (rows > 0) throw Error::finding(msg::fill(msg::kTargetHasRows, rows));
    throw Error::finding(msg::fill(msg::kTargetForeign, firstNames(kind.relations)));
  }
  // Every run writes (the schema step, the control row): a session that
  // cannot is refused here, not by the server halfway into the schema step.
  if (kind.readOnly) throw Error::finding(msg::fill(msg::kTargetReadOnly));
  c.found.targetVersions = kind.versions;
  c.found.utf8Target = kind.utf8;
  c.found.blockSize = kind.blockSize;
}

void targetVersions(CheckContext& c) {
  const auto& registry = store::migrations();
  for (int64_t v : c.found.targetVersions) {
    bool known = std::any_of(registry.begin(), registry.end(), [&](const store::Migration& m) { return m.version == v; });
    if (!known)
      throw Error::finding(cat(msg::kOpenTargetPrefix.text, msg::kMigratePrefix.text,
                      msg::fill(msg::kTargetSchemaNewer, v, store::latestMigrationVersion())));
  }
  for (const store::Migration& m : registry)
    if (std::find(c.found.targetVersions.begin(), c.found.targetVersions.end(), m.version) ==
        c.found.targetVersions.end())
      c.found.pendingVersions.push_back(m.version);
}

// What the schema step and the control tables would create, refused with
// the reason the creation would fail for.
void writeRights(CheckContext& c) {
  c.found.rights = target::probeWriteRights(c.db);
  const target::WriteRights& w = c.found.rights;
  bool creates = !c.found.pendingVersions.empty() || !w.controlTables;
  if (creates && w.schema.empty()) throw Error::finding(msg::fill(msg::kNoSchema));
  if (creates && !w.createInSchema) throw Error::finding(msg::fill(msg::kNoCreateRight, w.schema));
  if (!pending(c.found, kTrigramIndexVersion)) return;
  if (!w.trgmInstalled && !w.trgmAvailable) throw Error::finding(msg::fill(msg::kTrgmUnavailable));
  if (!w.trgmInstalled && !w.trgmCreatable) throw Error::finding(msg::fill(msg::kTrgmNoRight));
  if (w.trgmInstalled && !w.trgmVisible) throw Error::finding(msg::fill(msg::kTrgmElsewhere, w.trgmSchema));
}

void targetShapes(CheckContext& c) {
  if (!c.found.backendDatabase || !c.found.pendingVersions.empty()) return;
  target::checkTargetShapes(c.db, c.found.tables);
  c.found.shapeChecked = true;
}

// The guard's refusals without the control row it would insert. migrate
// asks the guard again under its lock, where another run may have come in.
void identity(CheckContext& c) {
  if (c.run.migrationID.empty()) return;
  if (c.found.rights.controlTables) {
    guardIdentity(c.db, c.run.migrationID, c.run.awaitSnapshotID ? c.run.awaitSnapshotID() : c.run.snapshotID);
    return;
  }
  int64_t rows = target::businessRows(c.db);
  if (rows > 0) throw Error::finding(msg::fill(msg::kTargetHasRows, rows));
}

// On the pool the run goes on with: every connection the run will
// hold at once, opened and kept, so a target that allows fewer refuses the
// run now and not after the copy.
void connections(CheckContext& c) {
  if (!c.run.reserveConnections) return;
  reserveConnections(c.db, c.run.jobs, c.found.tables.size());
  c.found.connections = connectionsNeeded(c.run.jobs, c.found.tables.size());
}

// Every row the target would refuse, on as many readers of the snapshot as
// the run has jobs.
void snapshotData(CheckContext& c) {
  const RunRequest& r = c.run;
  if (!r.dataCheck) return;
  SnapshotReaderFactory more;
  if (r.sourceFile != nullptr) more = [&r] { return openSnapshotReader(r.sourcePath, *r.sourceFile); };
  c.found.data = checkSnapshotData(c.src, more, c.found.tables,
                                   DataCheckOptions{more ? r.jobs : 1, r.dataLimit, c.found.utf8Target, c.found.blockSize});
  if (!r.listDataProblems) refuseDataProblems(c.found.data);
}

}  // namespace

const std::vector<Check>& checksBeforeWrite() {
  static const std::vector<Check> checks = {
      {"snapshot integrity", snapshotIntegrity},
      {"source version and columns", sourceVersionAndColumns},
      {"source owners", sourceOwners},
      {"report place", reportPlace},
      {"artifact directory", artifactDirectory},
      {"target kind", targetKind},
      {"target versions", targetVersions},
      {"write rights", writeRights},
      {"target shapes", targetShapes},
      {"identity", identity},
      {"connections", connections},
      {"snapshot data", snapshotData},
  };
  return checks;
}

Preflight checkBeforeWrite(const RunRequest& run, sql::SqliteDb& src, sql::PgPool& db) {
  Preflight found;
  CheckContext c{run, src, db, found};
  for (const Check& check : checksBeforeWrite()) withPhase(msg::kPreflightPrefix.text, [&] { check.run(c); });
  return found;
}

}  // namespace ferrowain::migrate
