// The schema migration run, independent of the database it works on.
//
// One run: begin a transaction (retrying only a busy begin), create the
// version table, read the recorded versions (refusing any this build does
// not know), apply every pending registry entry in list order with its
// version row, and commit. Every way out without a commit rolls back, so a
// run applies everything that was pending or nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "values/row_stream.h"
#include "values/value.h"
#include "store/dialect.h"
#include "store/schema/registry.h"

namespace ferrowain::store {

// The database as the run sees it: one transaction at a time.
class MigrationTarget {
 public:
  virtual ~MigrationTarget() = default;
  virtual void begin() = 0;
  virtual void exec(const std::string& sql) = 0;
  virtual void execParams(const std::string& sql, const std::vector<sql::Value>& params) = 0;
  virtual std::unique_ptr<sql::RowStream> query(const std::string& sql) = 0;
  virtual void commit() = 0;
  // Ends the transaction without keeping anything; errors are ignored.
  virtual void rollback() noexcept = 0;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Sleeps for real.
void sleepFor(std::chrono::milliseconds d);

// Begins with up to four retries of a busy failure, sleeping r x 200 ms
// before retry r. Throws "migrate: <cause>" around the error that ends it.
void beginMigrationTransaction(MigrationTarget& target, const Sleeper& sleep = sleepFor);

// One complete run over registry. takeFault yields the one-shot injected
// fault (or nothing), asked once per applied entry.
void runMigrationPass(MigrationTarget& target, const Dialect& dialect, const std::vector<Migration>& registry,
                      const std::function<std::optional<Error>()>& takeFault, const Sleeper& sleep = sleepFor);

// The version of the registry's last entry; 0 for an empty registry.
int64_t latestMigrationVersion(const std::vector<Migration>& registry);
int64_t latestMigrationVersion();

// The time written into schema_migrations.applied_at.
std::string nowISO();

// The statements of the run (exposed for tests).
inline constexpr const char* kVersionTableSQL =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT "
    "NOT NULL)";
inline constexpr const char* kVersionQuerySQL = "SELECT version FROM schema_migrations";
inline constexpr const char* kVersionInsertSQL = "INSERT INTO schema_migrations(version,name,applied_at) VALUES(?,?,?)";

}  // namespace ferrowain::store
