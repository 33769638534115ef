#include "source/source_columns.h"

namespace ferrowain {

std::vector<std::string> sqliteColumns(sql::SqliteDb& db, const std::string& table) {
  // The table name travels as a parameter of the table-valued pragma, so no
  // name is spliced into the statement.
  sql::SqliteStmt st = db.prepare("SELECT name FROM pragma_table_info(?1)");
  st.bind(1, std::string_view(table));
  std::vector<std::string> names;
  while (st.step()) names.emplace_back(st.columnText(0));
  return names;
}

}  // namespace ferrowain
