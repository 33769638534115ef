// The plan subcommand: every check migrate makes before it writes, made the
// same way and refused with the same line, and nothing written; then what a
// migrate would do: the schema versions to apply and, table by table, the
// source rows and whether the table would be copied or confirmed. With --out
// the same facts go to a JSON report, a refused plan's among them.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/digest.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/interrupt.h"
#include "common/messages.h"
#include "common/timestamp.h"
#include "ferrowain/catchup/plan.h"
#include "ferrowain/commands.h"
#include "ferrowain/flags.h"
#include "ferrowain/migrate/preflight.h"
#include "ferrowain/plan/plan_report.h"
#include "ferrowain/report.h"
#include "source/source.h"
#include "source/source_file.h"
#include "sql/pg_pool.h"
#include "destination/control_tables.h"

namespace ferrowain {

namespace {

struct PlanFlags {
  std::string source, target, migrationID, out, from;
  std::size_t limit = 10;
  int jobs = 1;
};

PlanFlags parseFlags(const std::vector<std::string>& args) {
  FlagSet fs("plan");
  fs.define("source", msg::kHelpPlanSource.text);
  fs.define("target", msg::kHelpPlanTarget.text);
  fs.define("migration-id", msg::kHelpPlanID.text);
  fs.define("out", msg::kHelpPlanOut.text);
  fs.define("from", msg::kHelpPlanFrom.text);
  fs.define("limit", msg::kHelpPlanLimit.text);
  fs.define("jobs", msg::kHelpPlanJobs.text);
  fs.require({"source", "target"}, msg::kRequiredSourceTarget.text);
  fs.parse(args);
  PlanFlags f{fs.get("source"), fs.get("target"), fs.get("migration-id"), fs.get("out"), fs.get("from")};
  const std::string& limit = fs.get("limit");
  if (!limit.empty()) {
    bool digits = limit.size() <= 9 && std::all_of(limit.begin(), limit.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) fs.usageError(msg::fill(msg::kLimitInvalid, quoteText(limit)));
    f.limit = std::stoul(limit);
  }
  f.jobs = parseJobs(fs, fs.get("jobs"));
  return f;
}

// The guard's decision, its refusals made by the checks before: a target
// without the control tables has no record, as after their creation. The
// tables recorded as done are marked confirmed.
plan::Migration guardDecision(sql::PgPool& db, const migrate::Preflight& p, const std::string& migrationID,
                              std::vector<plan::TablePlan>& tables) {
  if (migrationID.empty()) return plan::Migration::NotJudged;
  if (!p.rights.controlTables) return plan::Migration::New;
  target::ControlTables control(db);
  if (!control.recordedSnapshot(migrationID)) return plan::Migration::New;
  for (plan::TablePlan& t : tables) t.confirmed = control.tableState(migrationID, t.table).done;
  return plan::Migration::Resume;
}

// migrate's own checks before it writes; each fact is kept in f as soon as
// it is known, so a refusal's report says how far the checks came.
void runChecks(const PlanFlags& flags, plan::PlanFacts& f) {
  // One state of the snapshot for the whole command, whatever happens beside it.
  FrozenSnapshot snap = openFrozenSnapshot(flags.source);
  sql::SqliteDb& src = snap.db;
  f.snapshotID = heldSourceSHA256(snap.file.get(), flags.source).sha256;
  f.sourceVersion = sourceSchemaVersion(src);

  sql::PgPool db(flags.target, sql::PoolLimits{2, 1, std::chrono::seconds(0), std::chrono::seconds(0)});
  migrate::RunRequest run;
  run.sourcePath = flags.source;
  run.sourceFile = &snap.checked;
  run.sourceVersion = *f.sourceVersion;
  run.snapshotID = f.snapshotID;
  run.migrationID = flags.migrationID;
  run.jobs = flags.jobs;
  run.dataLimit = flags.limit;
  run.listDataProblems = true;
  run.fullIntegrityCheck = true;
  migrate::Preflight checked = migrate::checkBeforeWrite(run, src, db);
  f.data = std::move(checked.data);
  f.target = plan::TargetFacts{checked.targetEmpty, checked.targetVersions, checked.pendingVersions,
                               checked.rights.trgmInstalled};
  f.connections = checked.connections;
  for (const auto& [table, rows] : sqliteTableCounts(src)) f.tables.push_back({table, rows, false});
  for (const auto& [table, rows] : leftEmptyTableCounts(src)) f.leftEmpty.push_back({table, rows});
  f.migration = withPhase(msg::kControlTablesPrefix.text, [&] { return guardDecision(db, checked, flags.migrationID, f.tables); });
  db.close();
}

}  // namespace

void cmdPlan(const std::vector<std::string>& args) {
  PlanFlags flags = parseFlags(args);
  if (!flags.from.empty())
    return catchup::planCatchUp({flags.from, flags.source, flags.target, flags.migrationID, flags.out});
  refuseReportOverSource(flags.out, flags.source);
  plan::PlanFacts facts;
  facts.source = flags.source;
  facts.migrationID = flags.migrationID;
  facts.jobs = flags.jobs;
  try {
    runChecks(flags, facts);
  } catch (const Error& e) {
    // A refusal is still a plan: the report says what was found up to it.
    // An interrupted run has found nothing worth a report.
    if (flags.out.empty() || interrupt::signalNumber() != 0) throw;
    facts.problems.push_back(e.what());
    writeReport(plan::planReport(facts, nowISO()), flags.out, reportModeFor(flags.source));
    throw;
  }
  // Rows the target would refuse: listed like any plan, then refused with
  // migrate's line.
  std::string refusal = facts.data ? migrate::dataRefusal(*facts.data) : std::string();
  if (!refusal.empty()) facts.problems.push_back(refusal);
  writeStdout(plan::planText(facts));
  if (!flags.out.empty()) writeReport(plan::planReport(facts, nowISO()), flags.out, reportModeFor(flags.source));
  if (!refusal.empty()) throw Error::finding(refusal);
}

}  // namespace ferrowain
