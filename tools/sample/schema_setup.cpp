#include "schema_setup.h"

#include "common/error.h"
#include "store/schema/registry.h"
#include "texts.h"

namespace ferrowain::sample {

void createBackendSchema(sql::SqliteDb& db) {
  db.exec("BEGIN");
  db.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
          "applied_at TEXT NOT NULL)");
  sql::SqliteStmt record = db.prepare("INSERT INTO schema_migrations(version,name,applied_at) VALUES(?,?,?)");
  for (const store::Migration& m : store::migrations()) {
    withPrefix(cat("migrate v", m.version, " (", m.name, "): "), [&] {
      for (const auto& statement : m.up.at("sqlite")) db.exec(statement);
    });
    // A fixed clock: the same scale and seed must give the same file.
    record.bind(1, m.version).bind(2, m.name).bind(3, Texts::isoWhole(m.version));
    record.step();
    record.reset();
  }
  db.exec("COMMIT");
}

}  // namespace ferrowain::sample
