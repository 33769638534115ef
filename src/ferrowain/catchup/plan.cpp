/*
 * Rehearses a catch-up and tells the outcome as text on stdout and, when r.out is set, as a JSON
 * report. planCatchUp calls runChecks, which fills a Found step by step; planText and planReport
 * then render it. A check that fails throws, and what Found holds by then still goes into the
 * report as a refusal, so the order in which its fields are set matters.
 */
#include "ferrowain/catchup/plan.h"

#include <chrono>
#include <optional>
#include <vector>

#include "common/digest.h"
#include "common/error.h"
#include "common/interrupt.h"
#include "common/json.h"
#include "common/messages.h"
#include "common/timestamp.h"
#include "ferrowain/catchup/catch_up.h"
#include "ferrowain/catchup/table_changes.h"
#include "ferrowain/migrate/owner_check.h"
#include "ferrowain/migrate/preflight.h"
#include "ferrowain/migrate/snapshot_integrity.h"
#include "ferrowain/report.h"
#include "sql/pg_transaction.h"
#include "destination/target_scan.h"
#include "destination/target_shape.h"

namespace ferrowain::catchup {

namespace {

// What the checks have learned so far. The defaults stand for not reached yet: an empty ID,
// version -1 or no decision becomes null in the report.
struct Found {
  std::string olderID, newerID;
  int64_t olderVersion = -1, newerVersion = -1;
  std::optional<Decision> decision;
  std::vector<TableChange> tables;
};

// The target read as of one moment, in a read-only transaction: what the
// catch-up's own locked re-read would compare, without its locks.
std::vector<TableSum> readTarget(sql::PgPool& db, const std::vector<TableChange>& tables) {
  sql::Transaction tx(db);
  // PostgreSQL accepts this only before the transaction's first query. Under REPEATABLE READ the
  // scans that follow on this connection share one snapshot, so the sums of different tables
  // belong together.
  tx.conn().exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  std::vector<TableSum> sums;
  for (const TableChange& c : tables) {
    interrupt::throwIfRequested();
    sums.push_back(withPrefix(msg::fill(msg::kTablePrefix, c.table), [&] { return target::targetScanOn(db, tx.conn(), c.table); }));
  }
  tx.commit();
  return sums;
}

void runChecks(const PlanRequest& r, Found& f) {
  SnapshotPair snaps = openSnapshots(r.from, r.source);
  // Recorded before the checks below, so a refusal's report can still name both snapshots.
  f.olderID = snaps.olderID;
  f.newerID = snaps.newerID;
  f.olderVersion = snaps.olderVersion;
  f.newerVersion = snaps.newerVersion;
  sql::PgPool db(r.target, sql::PoolLimits{3, 2, std::chrono::seconds(0), std::chrono::seconds(0)});
  // migrate's checks on the newer snapshot, its identity guard aside: the
  // target records the older snapshot by design.
  migrate::Preflight checked = migrate::checkBeforeWrite(newerSnapshotChecks(snaps, r.out), snaps.newer.db, db);
  if (!checked.pendingVersions.empty()) throw Error::finding(msg::fill(msg::kCatchUpSchemaBehind));
  Decision decision = decide(db, r.migrationID, snaps);
  // One pair of handles means one worker in diffSnapshots, and the null spill argument there keeps
  // the counts but not the changed rows.
  std::vector<SnapshotHandles> readers = openReaders(snaps.olderFile(), snaps.newerFile(), 1);
  std::vector<TableChange> tables;
  try {
    tables = diffSnapshots(db, readers, tablesOf(snaps), nullptr);
  } catch (const Error& e) {
    // Damage the merge meets is the snapshot's, a refusal as catch-up's.
    if (migrate::isSnapshotDamage(e)) throw migrate::asDamage(e).asFinding();
    throw;
  }
  if (std::string failure = integrityFailure(snaps.newer.db); !failure.empty())
    throw Error::finding(cat(msg::kIntegrityCheckPrefix.text, failure));
  // readTarget returns its sums in the order of tables. Only a plan to apply needs them; a plan to
  // prove skips these scans.
  if (decision == Decision::Apply) refuseChangedTables(db, r.migrationID, tables, readTarget(db, tables));
  // Set after the checks have passed, because planReport shows the decision and the table list
  // only when it is present.
  f.decision = decision;
  f.tables = std::move(tables);
  db.close();
}

// Dereferences f.decision, so it may be called only after runChecks has returned normally.
std::string planText(const PlanRequest& r, const Found& f) {
  std::string out(msg::kPlanCatchUpHead.text);
  out += msg::fill(msg::kPlanCatchUpFrom, r.from, digestPrefix(f.olderID), f.olderVersion);
  out += msg::fill(msg::kPlanCatchUpTo, r.source, digestPrefix(f.newerID), f.newerVersion);
  out += msg::fill(msg::kPlanDecision, *f.decision == Decision::Apply ? msg::kPlanCatchUpApply.text
                                                                       : msg::kPlanCatchUpProve.text);
  for (const TableChange& c : f.tables)
    out += msg::fill(msg::kPlanCatchUpTable, c.table, c.diff.newer.count, c.diff.counts.inserted,
                     c.diff.counts.updated, c.diff.counts.deleted);
  return out;
}

Json planReport(const PlanRequest& r, const Found& f, const std::vector<std::string>& problems) {
  auto version = [](int64_t v) { return v < 0 ? Json() : Json(static_cast<long long>(v)); };
  Json j = Json::map();
  j.set("command", "plan");
  j.set("kind", "catch-up");
  j.set("decision", problems.empty() ? "start" : "refused");
  j.set("generated_at", nowISO());
  j.set("migration_id", r.migrationID);
  j.set("from", r.from);
  j.set("from_snapshot_id", f.olderID.empty() ? Json() : Json(f.olderID));
  j.set("from_schema_version", version(f.olderVersion));
  j.set("source", r.source);
  j.set("source_snapshot_id", f.newerID.empty() ? Json() : Json(f.newerID));
  j.set("source_schema_version", version(f.newerVersion));
  j.set("catch_up", !f.decision ? Json() : Json(*f.decision == Decision::Apply ? "apply" : "prove"));
  Json list = Json::list();
  for (const std::string& p : problems) {
    Json m = Json::map();
    m.set("message", p);
    list.push(std::move(m));
  }
  j.set("problems", problems.empty() ? Json() : std::move(list));
  Json tables = Json::list();
  for (const TableChange& c : f.tables) {
    Json t = Json::map();
    t.set("table", c.table);
    t.set("source_rows", Json(static_cast<long long>(c.diff.newer.count)));
    t.set("inserted", Json(static_cast<long long>(c.diff.counts.inserted)));
    t.set("updated", Json(static_cast<long long>(c.diff.counts.updated)));
    t.set("deleted", Json(static_cast<long long>(c.diff.counts.deleted)));
    tables.push(std::move(t));
  }
  // Null when the checks stopped early, which keeps a refused plan apart from one that compared no
  // tables and gives an empty list.
  j.set("tables", f.decision ? std::move(tables) : Json());
  return j;
}

}  // namespace

void planCatchUp(const PlanRequest& r) {
  if (r.migrationID.empty()) throw Error(msg::fill(msg::kPlanFromNeedsID));
  // Both snapshots are inputs, so the report path is checked against each before anything is
  // opened or written.
  refuseReportOverSource(r.out, r.source);
  refuseReportOverSource(r.out, r.from);
  Found f;
  try {
    runChecks(r, f);
  } catch (const Error& e) {
    // After a signal no report is written: the run was interrupted, not refused. With a report or
    // without, the caller still gets the same error.
    if (r.out.empty() || interrupt::signalNumber() != 0) throw;
    writeReport(planReport(r, f, {e.what()}), r.out, reportModeFor(r.source));
    throw;
  }
  writeStdout(planText(r, f));
  if (!r.out.empty()) writeReport(planReport(r, f, {}), r.out, reportModeFor(r.source));
}

}  // namespace ferrowain::catchup
