#include "ferrowain/migrate/table_migration.h"

#include "common/digest.h"
#include "common/error.h"
#include "common/messages.h"
#include "source/source.h"
#include "source/source_scan.h"
#include "destination/control_tables.h"
#include "destination/row_copy.h"
#include "destination/row_count.h"
#include "destination/sequences.h"
#include "destination/target_table.h"

namespace ferrowain::migrate {

std::string_view outcomeText(TableOutcome o) {
  switch (o) {
    case TableOutcome::Copied: return "done";
    case TableOutcome::Confirmed: return "done(idempotent)";
  }
  return "";
}

Json TableEntry::toJson() const {
  Json j = Json::map();
  j.set("table", table);
  j.set("source_count", Json(static_cast<long long>(sourceCount)));
  j.set("target_count", Json(static_cast<long long>(targetCount)));
  j.set("checksum", checksum);
  j.set("state", outcomeText(state));
  return j;
}

TableEntry migrateTable(sql::PgPool& db, sql::SqliteDb& src, const std::string& migrationID,
                        const std::string& table, ProgressLine* line, const std::string& where,
                        sql::CancelGroup* cancel) {
  target::TargetTable shape = target::readTargetTable(db, table);
  target::ControlTables control(db);
  target::TableState recorded = control.tableState(migrationID, table);
  // Only a watched run pays for counting the rows ahead of the scan.
  int64_t expected = line != nullptr && line->enabled() ? sourceRowCount(src, table) : -1;

  if (recorded.done) {
    RowProgress scanning(line, msg::fill(msg::kPhaseSourceScan, where), expected);
    RowForm form = target::rowFormOf(shape);
    TableSum source = sourceScan(src, table, shape.columns, shape.keys, shape.bools, &scanning, &form);
    if (source.count != recorded.sourceCount || source.checksum != recorded.checksum)
      throw Error(msg::fill(msg::kRecordMismatch, source.count, recorded.sourceCount, digestPrefix(source.checksum),
                            digestPrefix(recorded.checksum)));
    return TableEntry{table, source.count, recorded.targetCount, source.checksum, TableOutcome::Confirmed};
  }

  // A table still to copy is fingerprinted by the copy's own pass over the
  // source in key order: the same count and checksum as a separate scan,
  // computed while the server works on the inserts. A source that cannot be
  // scanned fails before the first insert, as a separate scan would.
  RowProgress copying(line, msg::fill(msg::kPhaseCopy, where), expected, Work::Copy);
  TableSum source = target::copyRowsWithChecksum(db, src, shape, &copying, cancel);
  TableEntry entry{table, source.count, 0, source.checksum, TableOutcome::Copied};
  // Only the count is compared here (the final verification compares the
  // checksums), and the server counts without sending every row.
  entry.targetCount = target::targetRowCount(db, table);
  if (entry.targetCount != source.count)
    throw Error(msg::fill(msg::kCopyCountMismatch, source.count, entry.targetCount));
  target::advanceSequences(db, shape);
  control.recordTableDone(migrationID, table, entry.sourceCount, entry.targetCount, entry.checksum);
  return entry;
}

}  // namespace ferrowain::migrate
