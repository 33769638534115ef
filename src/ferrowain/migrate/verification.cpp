#include "ferrowain/migrate/verification.h"

#include <algorithm>

#include "common/digest.h"
#include "common/error.h"
#include "common/messages.h"
#include "destination/locked_snapshot.h"
#include "destination/snapshot_readers.h"
#include "destination/target_scan.h"
#include "destination/target_survey.h"
#include "source/source.h"

namespace ferrowain::migrate {

namespace {

std::string mismatch(const TableEntry& e, const TableSum& target) {
  return msg::fill(msg::kVerifyMismatch, e.table, target.count, e.sourceCount, digestPrefix(target.checksum),
                   digestPrefix(e.checksum));
}

}  // namespace

void verifyTables(sql::PgPool& db, const std::vector<TableEntry>& tables, ProgressLine* line, int jobs,
                  const std::function<void(sql::PgConnection&)>& recordFinish,
                  const std::function<void()>& beforeMismatch) {
  std::vector<std::string> names;
  names.reserve(tables.size());
  for (const TableEntry& e : tables) names.push_back(e.table);
  // The tables left empty are locked with the others: a row put there now
  // would otherwise land beside a finish that says the target is the snapshot.
  std::vector<std::string> locked = names;
  for (const std::string& t : target::presentTables(db, leftEmptyTables())) locked.push_back(t);
  target::LockedSnapshot snapshot(db, locked);
  // One job reads on the locking connection itself; several join its snapshot,
  // and a reader that cannot join fails the proof.
  std::size_t readers = jobs > 1 && tables.size() > 1 ? std::min<std::size_t>(jobs, tables.size()) : 0;
  target::SnapshotReaders shared(db, snapshot.conn(), readers, target::JoinFailure::Fail);
  if (line && readers > 0) line->show(msg::fill(msg::kVerifyingShared, tables.size(), jobs));
  std::vector<TableSum> sums(tables.size());
  shared.read(tables.size(), [&](std::size_t, sql::PgConnection& conn, std::size_t i) {
    if (readers == 0) {
      RowProgress checking(line, msg::fill(msg::kVerifyingTable, i + 1, tables.size(), tables[i].table),
                           tables[i].sourceCount);
      sums[i] = target::targetScanOn(db, conn, tables[i].table, &checking);
    } else {
      sums[i] = withPrefix(msg::fill(msg::kTablePrefix, tables[i].table),
                           [&] { return target::targetScanOn(db, conn, tables[i].table); });
    }
  });
  for (std::size_t i = 0; i < tables.size(); ++i)
    if (sums[i].count != tables[i].sourceCount || sums[i].checksum != tables[i].checksum) {
      if (beforeMismatch) beforeMismatch();
      throw Error(mismatch(tables[i], sums[i]));
    }
  std::vector<target::RowsLeftBehind> leftBehind = target::rowsInTablesLeftEmpty(snapshot.conn(), 1, true);
  if (!leftBehind.empty()) throw Error(target::describeRowsLeftBehind(leftBehind.front()));
  if (recordFinish) recordFinish(snapshot.conn());
  snapshot.commit();
}

}  // namespace ferrowain::migrate
