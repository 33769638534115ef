#include "ferrowain/migrate/preflight.h"

#include <algorithm>

#include "common/error.h"
#include "common/messages.h"
#include "source/source.h"
#include "source/source_columns.h"
#include "sql/pg_pool.h"
#include "store/migration_runner.h"
#include "store/schema/registry.h"
#include "store/schema/table_shapes.h"
#include "destination/guard_queries.h"
#include "destination/target_kind.h"
#include "destination/target_shape.h"

namespace ferrowain::migrate {

namespace {

// SQLite compares column names without regard to ASCII case, so a source
// column "Owner" is read for the target's "owner".
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

// Whether the copy reads and writes a column of that name.
bool copiedColumn(const store::TableShape& shape, const std::string& name) {
  for (const store::ColumnShape& c : shape.columns)
    if (c.null != store::ColumnShape::kGenerated && sameName(c.name, name)) return true;
  return false;
}

// "a, b, c" for the first few names, then how many there are in all.
std::string firstNames(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 5;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > kShown) out += msg::fill(msg::kMoreNames, names.size());
  return out;
}

}  // namespace

std::vector<std::string> checkSource(sql::SqliteDb& src, int64_t srcVersion) {
  int64_t newest = store::latestMigrationVersion();
  if (srcVersion > newest)
    throw Error(msg::fill(msg::kSourceSchemaNewer, srcVersion, newest));
  std::vector<std::string> tables;
  for (const std::string& table : copyOrder()) {
    if (!sqliteHasTable(src, table)) continue;
    tables.push_back(table);
    const store::TableShape* shape = store::latestTableShape(table);
    if (shape == nullptr) continue;
    for (const std::string& column : sqliteColumns(src, table))
      if (!copiedColumn(*shape, column))
        throw Error(msg::fill(msg::kSourceColumnUnmapped, table, column));
  }
  return tables;
}

Preflight checkTarget(sql::PgPool& db, const std::vector<std::string>& tables) {
  Preflight p;
  p.tables = tables;
  // The first contact with the target: an unreachable one reads as it does
  // when the store's opening meets it.
  withPrefix(cat(msg::kOpenTargetPrefix.text, msg::kMigrateLockPrefix.text), [&] { db.acquire(); });
  target::TargetKind kind = target::probeTarget(db);
  p.targetEmpty = kind.relations.empty();
  if (!kind.backendDatabase && !p.targetEmpty) {
    int64_t rows = target::businessRows(db);
    if (rows > 0)
      throw Error(msg::fill(msg::kTargetHasRows, rows));
    throw Error(msg::fill(msg::kTargetForeign, firstNames(kind.relations)));
  }
  // Every run writes (the schema step, the control row): a session that
  // cannot is refused here, not by the server halfway into the schema step.
  if (kind.readOnly) throw Error(msg::fill(msg::kTargetReadOnly));
  p.targetVersions = kind.versions;
  const auto& registry = store::migrations();
  for (int64_t v : kind.versions) {
    bool known = std::any_of(registry.begin(), registry.end(), [&](const store::Migration& m) { return m.version == v; });
    if (!known)
      throw Error(cat(msg::kOpenTargetPrefix.text, msg::kMigratePrefix.text,
                      msg::fill(msg::kTargetSchemaNewer, v, store::latestMigrationVersion())));
  }
  for (const store::Migration& m : registry)
    if (std::find(kind.versions.begin(), kind.versions.end(), m.version) == kind.versions.end())
      p.pendingVersions.push_back(m.version);
  if (kind.backendDatabase && p.pendingVersions.empty()) {
    target::checkTargetShapes(db, tables);
    p.shapeChecked = true;
  }
  return p;
}

Preflight preflight(sql::SqliteDb& src, int64_t srcVersion, sql::PgPool& db) {
  return checkTarget(db, checkSource(src, srcVersion));
}

}  // namespace ferrowain::migrate
