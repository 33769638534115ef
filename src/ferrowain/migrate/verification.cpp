#include "ferrowain/migrate/verification.h"

#include <algorithm>

#include "common/digest.h"
#include "common/error.h"
#include "common/interrupt.h"
#include "common/messages.h"
#include "destination/locked_snapshot.h"

namespace ferrowain::migrate {

namespace {

std::string mismatch(const TableEntry& e, const TableSum& target) {
  return msg::fill(msg::kVerifyMismatch, e.table, target.count, e.sourceCount, digestPrefix(target.checksum),
                   digestPrefix(e.checksum));
}

}  // namespace

void verifyTables(sql::PgPool& db, const std::vector<TableEntry>& tables, ProgressLine* line, int jobs,
                  const std::function<void(sql::PgConnection&)>& recordFinish) {
  std::vector<std::string> names;
  for (const TableEntry& e : tables) names.push_back(e.table);
  target::LockedSnapshot snapshot(db, names);
  std::vector<TableSum> sums;
  if (jobs > 1 && tables.size() > 1) {
    if (line) line->show(msg::fill(msg::kVerifyingShared, tables.size(), jobs));
    sums = snapshot.scanShared(names, std::min<int>(jobs, static_cast<int>(tables.size())));
  } else {
    std::size_t index = 0;
    for (const TableEntry& e : tables) {
      interrupt::throwIfRequested();
      RowProgress checking(line, msg::fill(msg::kVerifyingTable, ++index, tables.size(), e.table), e.sourceCount);
      sums.push_back(snapshot.scan(e.table, &checking));
    }
  }
  for (std::size_t i = 0; i < tables.size(); ++i)
    if (sums[i].count != tables[i].sourceCount || sums[i].checksum != tables[i].checksum)
      throw Error(mismatch(tables[i], sums[i]));
  if (recordFinish) recordFinish(snapshot.conn());
  snapshot.commit();
}

}  // namespace ferrowain::migrate
