#include "ferrowain/migrate/verification.h"

#include "common/error.h"
#include "common/interrupt.h"
#include "ferrowain/migrate/target_catalogue.h"

namespace ferrowain::migrate {

void verifyTables(sql::PgPool& db, const std::string&, const std::vector<TableEntry>& tables, ProgressLine* line) {
  std::size_t index = 0;
  for (const TableEntry& e : tables) {
    interrupt::throwIfRequested();
    RowProgress checking(line, cat("校验 ", ++index, "/", tables.size(), " ", e.table), e.sourceCount);
    // The shape is read anew: the catalogue may have changed since the copy.
    TargetTable shape = targetColumns(db, e.table);
    BoolSet bools = boolColumns(db, e.table, shape.columns);
    TableSum target = scanTarget(db, e.table, shape, bools, &checking);
    if (target.count == e.sourceCount && target.checksum == e.checksum) continue;
    throw Error(cat("表 ", e.table, " 校验不符：count ", target.count, "/", e.sourceCount, " checksum ",
                    digestPrefix(target.checksum), "/", digestPrefix(e.checksum)));
  }
}

}  // namespace ferrowain::migrate
