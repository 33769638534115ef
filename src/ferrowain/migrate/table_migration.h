// One table of the copy order, the unit of resume: a table recorded as done is
// confirmed against a fresh source scan; any other table is copied, recounted,
// its sequences advanced, and recorded as done.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/progress.h"
#include "sql/pg_cancel.h"
#include "sql/pg_pool.h"
#include "sql/sqlite.h"

namespace ferrowain::migrate {

// What a run did with a table: copied it, or confirmed the copy an earlier
// run recorded.
enum class TableOutcome { Copied, Confirmed };

// The outcome as the report and the summary show it.
std::string_view outcomeText(TableOutcome o);

// A table's line in the report.
struct TableEntry {
  std::string table;
  int64_t sourceCount = 0;
  int64_t targetCount = 0;
  std::string checksum;  // the source checksum of this run
  TableOutcome state = TableOutcome::Copied;

  Json toJson() const;
};

// line, when given, shows each phase labelled with where ("表 3/39 messages").
// cancel, when given, can stop the table's copy (which then rolls back).
TableEntry migrateTable(sql::PgPool& db, sql::SqliteDb& src, const std::string& migrationID,
                        const std::string& table, ProgressLine* line = nullptr, const std::string& where = "",
                        sql::CancelGroup* cancel = nullptr);

}  // namespace ferrowain::migrate
