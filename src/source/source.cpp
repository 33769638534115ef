#include "source/source.h"

#include "common/error.h"
#include "source/source_file.h"
#include "sql/statements.h"

namespace ferrowain {

const std::vector<std::string>& copyOrder() {
  static const std::vector<std::string> tables = {
      "projects",          "users",           "profiles",         "settings",        "plugins",
      "conversations",     "runs",            "messages",         "events",          "artifacts",
      "hitl_cards",        "plans",           "todos",            "knowledge",       "knowledge_vectors",
      "activity_cards",    "command_audit",   "prompt_modules",   "sessions",        "api_keys",
      "plugin_grants",     "plugin_schema",   "plugin_kv",        "background_tasks", "memory_entries",
      "audit_events",      "pending_confirms", "llm_usage_daily", "secret_keys",     "settings_snapshots",
      "regen_pending",     "context_entries", "user_commands",    "pending_notices", "recovery_holds",
      "surfaces",          "surface_revisions", "surface_actions", "plugin_activation",
  };
  return tables;
}

sql::SqliteDb openSourceRO(const std::string& path) {
  std::string prefix = cat("source ", path, ": ");
  sourceFileMode(path);
  return withPrefix(prefix, [&] {
    sql::SqliteDb db = sql::SqliteDb::open(path, sql::SqliteDb::Mode::ReadOnlyQueries);
    db.queryInt("select 1");
    // "select 1" never touches the file; reading the schema makes SQLite
    // check the header, so a file that is not a database is refused here.
    db.queryInt("PRAGMA schema_version");
    return db;
  });
}

int64_t sourceSchemaVersion(sql::SqliteDb& db) {
  try {
    return db.queryInt("SELECT COALESCE(MAX(version),0) FROM schema_migrations");
  } catch (const Error& e) {
    if (messageHas(e, "no such table")) throw Error(cat("源库缺 schema_migrations（不是本工具管理的库）：", e.what()));
    throw;
  }
}

int64_t sourceRowCount(sql::SqliteDb& db, const std::string& table) {
  return db.queryInt(sql::countStatement(table));
}

std::vector<std::pair<std::string, int64_t>> sqliteTableCounts(sql::SqliteDb& db) {
  std::vector<std::pair<std::string, int64_t>> counts;
  for (const auto& table : copyOrder()) {
    try {
      counts.emplace_back(table, sourceRowCount(db, table));
    } catch (const Error& e) {
      if (messageHas(e, "no such table")) continue;
      throw Error(cat("count ", table, ": ", e.what()));
    }
  }
  return counts;
}

bool sqliteHasTable(sql::SqliteDb& db, const std::string& name) {
  sql::SqliteStmt st = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?");
  st.bind(1, name);
  if (!st.step()) throw Error("sqlite_master: no rows in result set");
  return st.columnInt(0) > 0;
}

std::string integrityFailure(sql::SqliteDb& db) {
  std::string error = "<nil>";
  std::string text;
  try {
    sql::SqliteStmt st = db.prepare("PRAGMA integrity_check");
    if (!st.step()) throw Error("no rows in result set");
    text = st.columnText(0);
  } catch (const Error& e) {
    error = e.what();
  }
  if (error == "<nil>" && text == "ok") return "";
  return cat(error, " (", quoteText(text), ")");
}

}  // namespace ferrowain
