#include "ferrowain/migrate/verification.h"

#include "common/digest.h"
#include "common/error.h"
#include "common/interrupt.h"
#include "target/target_scan.h"
#include "target/target_table.h"

namespace ferrowain::migrate {

void verifyTables(sql::PgPool& db, const std::vector<TableEntry>& tables, ProgressLine* line) {
  std::size_t index = 0;
  for (const TableEntry& e : tables) {
    interrupt::throwIfRequested();
    RowProgress checking(line, cat("校验 ", ++index, "/", tables.size(), " ", e.table), e.sourceCount);
    // The shape is read anew: the catalogue may have changed since the copy.
    TableSum target = target::targetScan(db, target::readTargetTable(db, e.table), &checking);
    if (target.count == e.sourceCount && target.checksum == e.checksum) continue;
    throw Error(cat("表 ", e.table, " 校验不符：count ", target.count, "/", e.sourceCount, " checksum ",
                    digestPrefix(target.checksum), "/", digestPrefix(e.checksum)));
  }
}

}  // namespace ferrowain::migrate
