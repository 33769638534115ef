/*
 * Reduces the findings of a run to counts, then builds the JSON report and the closing lines from
 * them. tally() comes first, and its result is handed to verifyReport(), which takes the summary
 * from it and the detailed lists from the findings, so both arguments must describe the same run.
 * An entry that could not be read carries its error in place of its numbers and is counted apart.
 */
#include "ferrowain/verify/verify_report.h"

#include "common/messages.h"

namespace ferrowain::verify {

namespace {

Json number(int64_t n) { return Json(static_cast<long long>(n)); }
Json number(std::size_t n) { return Json(static_cast<long long>(n)); }

Json sequenceRecord(const target::SequenceState& s) {
  Json j = Json::map();
  j.set("table", s.table);
  j.set("column", s.column);
  j.set("sequence", s.sequence);
  if (!s.error.empty()) {
    j.set("error", s.error);
  } else {
    j.set("next_value", number(s.nextValue));
    j.set("max_value", number(s.maxValue));
  }
  return j;
}

Json rowsLeftBehindRecord(const target::RowsLeftBehind& r) {
  Json j = Json::map();
  j.set("table", r.table);
  // Without a successful read there is no row count or key to show, so the record ends with the
  // error.
  if (!r.error.empty()) {
    j.set("error", r.error);
    return j;
  }
  j.set("rows", number(r.rows));
  Json keys = Json::list();
  for (const auto& key : r.keys) {
    Json k = Json::map();
    for (const auto& [column, value] : key) k.set(column, value);
    keys.push(std::move(k));
  }
  j.set("keys", std::move(keys));
  return j;
}

}  // namespace

Tally tally(const Findings& f) {
  Tally t;
  for (const TableCheck& c : f.checks) {
    if (!c.error.empty()) ++t.failed;
    else if (c.equal()) ++t.equal;
    // Counted on top of failed, not instead of it: differs() compares the two to tell whether some
    // table failed for a reason that is itself a finding.
    if (c.unchecked) ++t.tablesUnchecked;
    if (c.error.empty()) t.targetRows += c.result.target.count;
  }
  // What is neither equal nor failed was compared and found different: 39 checks with 35 equal and
  // 1 failed leave 3. A check raises at most one of the two counts, so the unsigned subtraction
  // can't wrap.
  t.differ = f.checks.size() - t.equal - t.failed;
  t.beyond = f.beyond.size();
  for (const target::TableRows& r : f.beyond) {
    // An entry without an error is taken to hold rows; its row count isn't tested here.
    if (r.error.empty()) ++t.beyondWithRows;
    else ++t.othersUncounted;
  }
  for (const target::RowsLeftBehind& r : f.leftBehind) {
    if (r.error.empty()) ++t.leftBehind;
    else ++t.othersUncounted;
  }
  for (const target::SequenceState& s : f.sequences) {
    // A sequence that is neither behind nor in error is left out of both counts. verifyReport()
    // sorts with the same two tests in the same order, which keeps its lists as long as these
    // counts.
    if (s.behind()) ++t.behind;
    else if (!s.error.empty()) ++t.unchecked;
  }
  return t;
}

Json verifyReport(const Findings& f, const Tally& t, const std::string& finishedAt) {
  Json tables = Json::list();
  for (const TableCheck& c : f.checks) tables.push(c.toJson());
  Json beyond = Json::list();
  for (const target::TableRows& r : f.beyond) {
    Json j = Json::map();
    j.set("table", r.table);
    if (r.error.empty()) j.set("rows", number(r.rows));
    else j.set("error", r.error);
    beyond.push(std::move(j));
  }
  Json behind = Json::list(), unchecked = Json::list();
  for (const target::SequenceState& s : f.sequences) {
    if (s.behind()) behind.push(sequenceRecord(s));
    else if (!s.error.empty()) unchecked.push(sequenceRecord(s));
  }

  Json summary = Json::map();
  summary.set("tables", number(f.checks.size()));
  summary.set("tables_equal", number(t.equal));
  summary.set("tables_differ", number(t.differ));
  summary.set("tables_failed", number(t.failed));
  summary.set("tables_unchecked", number(t.tablesUnchecked));
  summary.set("tables_left_empty_with_rows", number(t.leftBehind));
  summary.set("source_rows", number(f.sourceRows));
  // Failed tables add nothing to this sum, so it can be lower than what the target holds.
  summary.set("target_rows", number(t.targetRows));
  summary.set("target_only_tables", number(t.beyond));
  summary.set("sequences_behind", number(t.behind));
  summary.set("sequences_unchecked", number(t.unchecked));
  summary.set("equal", t.allEqual());

  Json report = Json::map();
  report.set("command", "verify");
  report.set("source_snapshot_id", f.snapshotID);
  report.set("source_schema_version", number(f.schemaVersion));
  report.set("started_at", f.startedAt);
  report.set("finished_at", finishedAt);
  report.set("tables", std::move(tables));
  report.set("target_only_tables", std::move(beyond));
  Json leftBehind = Json::list();
  for (const target::RowsLeftBehind& r : f.leftBehind) leftBehind.push(rowsLeftBehindRecord(r));
  report.set("tables_left_empty", std::move(leftBehind));
  report.set("sequences_behind", std::move(behind));
  report.set("sequences_unchecked", std::move(unchecked));
  report.set("summary", std::move(summary));
  return report;
}

std::string verifyFailure(const Tally& t) {
  // The failed count includes the tables that could not be read.
  return msg::fill(msg::kVerifyFailed, t.differ, t.failed, t.beyondWithRows, t.leftBehind, t.behind);
}

std::string verifyIncomplete(const Tally& t) {
  return msg::fill(msg::kVerifyIncomplete, t.tablesUnchecked, t.unchecked, t.othersUncounted);
}

}  // namespace ferrowain::verify
