// The plan subcommand: every check migrate makes before it writes, made the
// same way and refused with the same line, and nothing written; then what a
// migrate would do: the schema versions to apply and, table by table, the
// source rows and whether the table would be copied or confirmed.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/digest.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/messages.h"
#include "ferrowain/commands.h"
#include "ferrowain/flags.h"
#include "ferrowain/migrate/identity_guard.h"
#include "ferrowain/migrate/owner_check.h"
#include "ferrowain/migrate/preflight.h"
#include "ferrowain/report.h"
#include "source/source.h"
#include "source/source_file.h"
#include "sql/pg_pool.h"
#include "destination/control_tables.h"
#include "destination/guard_queries.h"
#include "destination/write_rights.h"

namespace ferrowain {

namespace {

struct PlanFlags {
  std::string source, target, migrationID;
};

PlanFlags parseFlags(const std::vector<std::string>& args) {
  FlagSet fs("plan");
  fs.define("source", msg::kHelpPlanSource.text);
  fs.define("target", msg::kHelpPlanTarget.text);
  fs.define("migration-id", msg::kHelpPlanID.text);
  fs.require({"source", "target"}, msg::kRequiredSourceTarget.text);
  fs.parse(args);
  return {fs.get("source"), fs.get("target"), fs.get("migration-id")};
}

// What the schema step and the control tables would need to create, refused
// here with the reason the creation would fail for.
void checkWriteRights(const target::WriteRights& w, const migrate::Preflight& p) {
  bool creates = !p.pendingVersions.empty() || !w.controlTables;
  if (creates && w.schema.empty()) throw Error(msg::fill(msg::kNoSchema));
  if (creates && !w.createInSchema)
    throw Error(msg::fill(msg::kNoCreateRight, w.schema));
  if (!w.trgmInstalled && !w.trgmAvailable) throw Error(msg::fill(msg::kTrgmUnavailable));
  if (!w.trgmInstalled && !w.trgmCreatable)
    throw Error(msg::fill(msg::kTrgmNoRight));
}

// The guard's decision without the control row it would insert: a target
// without the control tables has no record, as after their creation.
std::string guardDecision(sql::PgPool& db, const target::WriteRights& w, const std::string& migrationID,
                          const std::string& snapID, std::vector<std::string>& done,
                          const std::vector<std::string>& tables) {
  if (migrationID.empty()) return std::string(msg::kPlanNoID.text);
  if (w.controlTables) {
    migrate::guardIdentity(db, migrationID, snapID);
    target::ControlTables control(db);
    if (control.recordedSnapshot(migrationID)) {
      for (const std::string& t : tables)
        if (control.tableState(migrationID, t).state == "done") done.push_back(t);
      return msg::fill(msg::kPlanResume, done.size(), tables.size());
    }
    return std::string(msg::kPlanNew.text);
  }
  int64_t rows = target::businessRows(db);
  if (rows > 0) throw Error(msg::fill(msg::kTargetHasRows, rows));
  return std::string(msg::kPlanNew.text);
}

}  // namespace

void cmdPlan(const std::vector<std::string>& args) {
  PlanFlags f = parseFlags(args);

  // One state of the snapshot for the whole command, whatever happens beside it.
  FrozenSnapshot snap = openFrozenSnapshot(f.source);
  sql::SqliteDb& src = snap.db;
  std::string snapID = heldSourceSHA256(snap.file.get(), f.source).sha256;
  int64_t srcVersion = sourceSchemaVersion(src);

  sql::PgPool db(f.target, sql::PoolLimits{2, 1, std::chrono::seconds(0), std::chrono::seconds(0)});
  migrate::Preflight checked = migrate::preflight(src, srcVersion, db);
  migrate::checkSourceOwners(src);
  target::WriteRights rights = target::probeWriteRights(db);
  checkWriteRights(rights, checked);
  std::vector<std::string> done;
  std::string decision = guardDecision(db, rights, f.migrationID, snapID, done, checked.tables);

  std::string out(msg::kPlanHead.text);
  out += msg::fill(msg::kPlanSource, f.source, digestPrefix(snapID), srcVersion);
  if (checked.targetEmpty) out += msg::kPlanTargetEmpty.text;
  else out += msg::fill(msg::kPlanTargetBackend, checked.targetVersions.size());
  std::string pending;
  for (int64_t v : checked.pendingVersions) pending += cat(pending.empty() ? "" : " ", "v", v);
  out += msg::fill(msg::kPlanVersions, pending.empty() ? std::string(msg::kPlanNone.text) : pending);
  out += msg::fill(msg::kPlanTrgm, rights.trgmInstalled ? msg::kPlanTrgmInstalled.text : msg::kPlanTrgmCreate.text);
  out += msg::fill(msg::kPlanDecision, decision);
  for (const auto& [table, rows] : sqliteTableCounts(src)) {
    bool confirmed = std::find(done.begin(), done.end(), table) != done.end();
    out += msg::fill(msg::kPlanTable, table, rows, confirmed ? msg::kPlanConfirm.text : msg::kPlanCopy.text);
  }
  db.close();
  writeStdout(out);
}

}  // namespace ferrowain
