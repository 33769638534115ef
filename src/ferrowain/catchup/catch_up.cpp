/*
 * Prepares a catch-up from two snapshot files and judges whether it may go ahead. The pair that
 * openSnapshots fills supplies the ids decide compares with the target's records, the version and
 * file newerSnapshotChecks passes on, and the databases tablesOf looks in. The list from tablesOf
 * also sets the order in which refuseChangedTables expects the target's sums. Refusals are thrown
 * as findings.
 */
#include "ferrowain/catchup/catch_up.h"

#include "common/digest.h"
#include "common/error.h"
#include "common/messages.h"
#include "common/worker_group.h"
#include "destination/catchup_records.h"
#include "destination/control_tables.h"

namespace ferrowain::catchup {

SnapshotPair openSnapshots(const std::string& from, const std::string& source) {
  SnapshotPair s{openFrozenSnapshot(from), openFrozenSnapshot(source), from, source, "", "", 0, 0};
  // The two files are hashed at once, one worker each: each read is bound
  // by the disk or one core, and the command waits for both.
  WorkerGroup hashing;
  // Each worker writes a different string of s, so they need no lock, but neither id may be read
  // before the join.
  hashing.start([&] { s.olderID = heldSourceSHA256(s.older.file.get(), from).sha256; });
  hashing.start([&] { s.newerID = heldSourceSHA256(s.newer.file.get(), source).sha256; });
  hashing.join();
  s.olderVersion = sourceSchemaVersion(s.older.db);
  s.newerVersion = sourceSchemaVersion(s.newer.db);
  // Equal versions pass: 12 to 12 is accepted, 12 to 11 refused.
  if (s.newerVersion < s.olderVersion) throw Error::finding(msg::fill(msg::kCatchUpOlderVersion, s.newerVersion, s.olderVersion));
  return s;
}

migrate::RunRequest newerSnapshotChecks(SnapshotPair& s, const std::string& reportPath) {
  migrate::RunRequest request;
  request.sourcePath = s.newerPath;
  // Points into s, so the pair must stay in place for as long as the request is used.
  request.sourceFile = &s.newer.checked;
  request.sourceVersion = s.newerVersion;
  request.snapshotID = s.newerID;
  request.reportPath = reportPath;
  request.reserveConnections = false;
  return request;
}

Decision decide(sql::PgPool& db, const std::string& migrationID, const SnapshotPair& s) {
  std::optional<target::ControlRow> control = target::CatchUpRecords::controlRow(db, migrationID);
  if (!control) throw Error::finding(msg::fill(msg::kCatchUpNoMigration, migrationID));
  if (int64_t others = target::ControlTables(db).otherMigrations(migrationID); others > 0)
    throw Error::finding(msg::fill(msg::kOtherMigrations, others));
  // Judged before the control row is compared with the older snapshot: an applied but unverified
  // catch-up has already moved that row to the newer one. With A to B pending, A to B again gives
  // Prove, while B to C is refused.
  if (auto pending = target::CatchUpRecords::unverified(db, migrationID)) {
    if (pending->from == s.olderID && pending->to == s.newerID && control->snapshotID == s.newerID)
      return Decision::Prove;
    throw Error::finding(msg::fill(msg::kCatchUpPending, digestPrefix(pending->from), digestPrefix(pending->to)));
  }
  // The same pair run again after it was verified is proved once more. Two files with one hash
  // skip this branch and go on to the checks below.
  if (control->snapshotID == s.newerID && control->snapshotID != s.olderID) {
    auto done = target::CatchUpRecords::find(db, migrationID, s.olderID, s.newerID);
    if (done && done->state == "verified") return Decision::Prove;
  }
  // After a verified A to B the row names B, so a run from A to C stops here.
  if (control->snapshotID != s.olderID)
    throw Error::finding(msg::fill(msg::kCatchUpFromDiffers, digestPrefix(control->snapshotID), digestPrefix(s.olderID)));
  if (!control->verified) throw Error::finding(msg::fill(msg::kCatchUpNotVerified, migrationID));
  return Decision::Apply;
}

std::vector<TableChange> tablesOf(SnapshotPair& s) {
  std::vector<TableChange> out;
  for (const std::string& table : copyOrder()) {
    bool inOlder = sqliteHasTable(s.older.db, table), inNewer = sqliteHasTable(s.newer.db, table);
    if (!inOlder && !inNewer) continue;
    TableChange c;
    c.table = table;
    c.inOlder = inOlder;
    c.inNewer = inNewer;
    out.push_back(std::move(c));
  }
  return out;
}

// found[i] must be the sum of tables[i]; the two are matched by index alone.
void refuseChangedTables(sql::PgPool& db, const std::string& migrationID, const std::vector<TableChange>& tables,
                         const std::vector<TableSum>& found) {
  target::ControlTables control(db);
  for (std::size_t i = 0; i < tables.size(); ++i) {
    target::TableState recorded = control.tableState(migrationID, tables[i].table);
    TableSum expected;
    // A table not recorded as done keeps the default sum as its expectation.
    if (recorded.done) expected = {recorded.sourceCount, recorded.checksum};
    if (found[i] != expected)
      throw Error::finding(msg::fill(msg::kCatchUpTargetChanged, tables[i].table, found[i].count, expected.count,
                            digestPrefix(found[i].checksum), digestPrefix(expected.checksum)));
  }
}

}  // namespace ferrowain::catchup
