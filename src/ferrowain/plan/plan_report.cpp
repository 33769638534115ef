/*
 * Renders one PlanFacts twice: planReport builds a Json map for machines and planText builds lines
 * for an operator. Both only read the facts and return their result, so writing it out is the
 * caller's part. They share the refused() and tablesDone() answers, but treat absent facts
 * differently: the report keeps the key with a default Json as its value, while the text mostly
 * drops the line.
 */
#include "ferrowain/plan/plan_report.h"

#include <algorithm>

#include "common/digest.h"
#include "common/messages.h"

namespace ferrowain::plan {

namespace {

// No versions gives an empty list, which a reader can tell from the default Json used for a fact
// that is absent.
Json versionList(const std::vector<int64_t>& versions) {
  Json list = Json::list();
  for (int64_t v : versions) list.push(Json(static_cast<long long>(v)));
  return list;
}

Json orNull(const std::string& s) { return s.empty() ? Json() : Json(s); }

// NotJudged has no word and comes back as nullptr, so the caller has to test the result before
// building a Json from it.
const char* migrationWord(Migration m) {
  switch (m) {
    case Migration::New:
      return "new";
    case Migration::Resume:
      return "resume";
    case Migration::NotJudged:
      break;
  }
  return nullptr;
}

}  // namespace

// Counted afresh from the confirmed flags on each call, so it can't drift from the tables
// themselves; with confirmed set on two of five tables it returns 2.
std::size_t PlanFacts::tablesDone() const {
  return static_cast<std::size_t>(std::count_if(tables.begin(), tables.end(), [](const TablePlan& t) { return t.confirmed; }));
}

Json planReport(const PlanFacts& f, const std::string& generatedAt) {
  Json report = Json::map();
  report.set("command", "plan");
  report.set("decision", f.refused() ? "refused" : "start");
  report.set("generated_at", generatedAt);
  report.set("source", f.source);
  report.set("source_snapshot_id", orNull(f.snapshotID));
  // Tests whether a version is present, not its value, so a recorded version 0 is still reported
  // as 0.
  report.set("source_schema_version", f.sourceVersion ? Json(static_cast<long long>(*f.sourceVersion)) : Json());
  report.set("migration_id", orNull(f.migrationID));
  const char* migration = migrationWord(f.migration);
  report.set("migration", migration ? Json(migration) : Json());
  report.set("jobs", Json(static_cast<long long>(f.jobs)));
  report.set("connections_needed", f.connections > 0 ? Json(static_cast<long long>(f.connections)) : Json());

  // Stays a default Json when there is no target; the key is set below either way.
  Json target;
  if (f.target) {
    target = Json::map();
    target.set("state", f.target->empty ? "empty" : "backend");
    target.set("schema_versions", versionList(f.target->schemaVersions));
    target.set("pending_schema_versions", versionList(f.target->pendingVersions));
    target.set("pg_trgm", f.target->trgmInstalled ? "installed" : "create");
  }
  report.set("target", std::move(target));

  Json tables = Json::list();
  for (const TablePlan& t : f.tables) {
    Json j = Json::map();
    j.set("table", t.table);
    j.set("source_rows", Json(static_cast<long long>(t.sourceRows)));
    j.set("action", t.confirmed ? "confirm" : "copy");
    tables.push(std::move(j));
  }
  report.set("tables", std::move(tables));
  report.set("tables_done", Json(static_cast<long long>(f.tablesDone())));
  Json leftEmpty = Json::list();
  for (const LeftEmpty& t : f.leftEmpty) {
    Json j = Json::map();
    j.set("table", t.table);
    j.set("source_rows", Json(static_cast<long long>(t.sourceRows)));
    leftEmpty.push(std::move(j));
  }
  report.set("tables_left_empty", std::move(leftEmpty));

  // Absent data and clean data differ here: without a data check the value stays a default Json,
  // while a check that found no groups gives an empty list.
  Json data;
  if (f.data) {
    data = Json::list();
    for (const migrate::DataProblemGroup& g : f.data->groups) {
      Json rows = Json::list();
      for (const std::string& r : g.rows) rows.push(Json(r));
      Json j = Json::map();
      j.set("table", g.table);
      j.set("rule", g.rule);
      j.set("certain", Json(g.certain));
      // The full count, which can be larger than the number of rows listed under "rows".
      j.set("rows_total", Json(static_cast<long long>(g.total)));
      j.set("rows", std::move(rows));
      data.push(std::move(j));
    }
  }
  report.set("data_problems", std::move(data));

  Json problems = Json::list();
  for (const std::string& p : f.problems) problems.push(Json::map().set("message", p));
  report.set("problems", std::move(problems));
  return report;
}

namespace {

// The rows the target would refuse, rule by rule, the first of each.
std::string dataSection(const migrate::DataProblems& problems) {
  std::string out;
  if (problems.groups.empty()) return std::string(msg::kPlanDataClean.text);
  // A count of zero is false here, so a plan with only uncertain rows gets no line about refused
  // ones, and the other way round.
  if (int64_t n = problems.refused()) out += msg::fill(msg::kPlanDataRefused, n);
  if (int64_t n = problems.uncertain()) out += msg::fill(msg::kPlanDataUncertain, n);
  for (const migrate::DataProblemGroup& g : problems.groups) {
    out += g.certain ? msg::fill(msg::kPlanDataGroup, g.table, g.rule, g.total)
                     : msg::fill(msg::kPlanDataGroupMay, g.table, g.rule, g.total);
    for (const std::string& row : g.rows) out += msg::fill(msg::kPlanDataRow, row);
    // Comparing first keeps the unsigned subtraction from wrapping. A total of 25 with 10 rows
    // listed reports 15 more; equal numbers add no line.
    if (static_cast<std::size_t>(g.total) > g.rows.size())
      out += msg::fill(msg::kPlanDataMore, static_cast<std::size_t>(g.total) - g.rows.size());
  }
  return out;
}

}  // namespace

std::string planText(const PlanFacts& f) {
  std::string out(f.refused() ? msg::kPlanHeadRefused.text : msg::kPlanHead.text);
  // Unlike the report, the text shows a missing version as 0.
  out += msg::fill(msg::kPlanSource, f.source, digestPrefix(f.snapshotID), f.sourceVersion.value_or(0));
  if (f.target) {
    const TargetFacts& t = *f.target;
    if (t.empty) out += msg::kPlanTargetEmpty.text;
    else out += msg::fill(msg::kPlanTargetBackend, t.schemaVersions.size());
    std::string pending;
    // The separator is empty only while nothing has been added, so versions 7 and 8 become "v7 v8"
    // with no leading space.
    for (int64_t v : t.pendingVersions) pending += cat(pending.empty() ? "" : " ", "v", v);
    out += msg::fill(msg::kPlanVersions, pending.empty() ? std::string(msg::kPlanNone.text) : pending);
    out += msg::fill(msg::kPlanTrgm, t.trgmInstalled ? msg::kPlanTrgmInstalled.text : msg::kPlanTrgmCreate.text);
  }
  std::string decision;
  // Each enumerator sets its own wording; one added without a case here would leave the decision
  // text empty.
  switch (f.migration) {
    case Migration::NotJudged:
      decision = msg::kPlanNoID.text;
      break;
    case Migration::New:
      decision = msg::kPlanNew.text;
      break;
    case Migration::Resume:
      decision = msg::fill(msg::kPlanResume, f.tablesDone(), f.tables.size());
      break;
  }
  out += msg::fill(msg::kPlanDecision, decision);
  // Zero means the connections were not checked, so the line is left out instead of showing a
  // count of 0.
  if (f.connections > 0) out += msg::fill(msg::kPlanConnections, f.jobs, f.connections);
  for (const TablePlan& t : f.tables)
    out += msg::fill(msg::kPlanTable, t.table, t.sourceRows, t.confirmed ? msg::kPlanConfirm.text : msg::kPlanCopy.text);
  // A data check that found nothing still prints its clean line; only an absent check prints
  // nothing.
  if (f.data) out += dataSection(*f.data);
  if (!f.leftEmpty.empty()) out += msg::kPlanLeftEmptyHead.text;
  for (const LeftEmpty& t : f.leftEmpty) out += msg::fill(msg::kPlanLeftEmpty, t.table, t.sourceRows);
  return out;
}

}  // namespace ferrowain::plan
