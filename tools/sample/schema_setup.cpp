#include "schema_setup.h"

#include <utility>
#include <vector>

#include "store/sqlite_migrate.h"
#include "texts.h"

namespace ferrowain::sample {

void createBackendSchema(sql::SqliteDb& db) {
  store::migrateSqlite(db);
  // The runner stamps each version with the wall clock; the sample uses
  // its own fixed clock instead, so the same scale and seed give the same
  // file byte for byte. The rows are written afresh over zeroed space
  // (secure_delete), so no byte of the old stamps survives in the page.
  std::vector<std::pair<int64_t, std::string>> versions;
  {
    sql::SqliteStmt st = db.prepare("SELECT version, name FROM schema_migrations ORDER BY version");
    while (st.step()) versions.emplace_back(st.columnInt(0), std::string(st.columnText(1)));
  }
  db.exec("PRAGMA secure_delete=ON");
  db.exec("BEGIN");
  db.exec("DELETE FROM schema_migrations");
  sql::SqliteStmt insert = db.prepare("INSERT INTO schema_migrations(version,name,applied_at) VALUES(?,?,?)");
  for (const auto& [version, name] : versions) {
    insert.bind(1, version).bind(2, name).bind(3, Texts::isoWhole(version));
    insert.step();
    insert.reset();
  }
  db.exec("COMMIT");
  db.exec("PRAGMA secure_delete=OFF");
}

}  // namespace ferrowain::sample
