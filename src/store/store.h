// The target store: a PostgreSQL connection pool whose schema has been
// brought to the newest version this build knows.
//
// Opening works out the pool settings, optionally adds a server-side
// statement timeout to the connection string, makes the (lazy) pool, makes
// sure the artifacts directory exists and runs the schema migration under
// the server's advisory lock. Only a store whose schema is current is handed
// out; on any failure the pool is closed again and the error passes up
// unchanged.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blobstore/blobstore.h"
#include "common/error.h"
#include "sql/pg_pool.h"
#include "store/dialect.h"
#include "store/migration_runner.h"
#include "store/pool_options.h"

namespace ferrowain::store {

class Store {
 public:
  Store(std::unique_ptr<sql::PgPool> db, const Dialect& dialect, std::string dataDir,
        std::shared_ptr<blobstore::Store> blobs, PoolOptions pool, const std::vector<Migration>& registry);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The pool; the caller uses it but does not own it.
  sql::PgPool& DB() { return *db_; }
  // Closes the pool. The artifacts directory stays on disk.
  void Close();
  // The query with the dialect's placeholders.
  std::string q(std::string_view query) const { return dialect_->rebind(query); }

  const Dialect& dialect() const { return *dialect_; }
  const std::string& dataDir() const { return dataDir_; }
  blobstore::Store& blobs() { return *blobs_; }
  const PoolOptions& pool() const { return pool_; }
  const std::string& instanceID() const { return instanceID_; }
  void SetInstanceID(std::string id) { instanceID_ = std::move(id); }

  // Brings the schema up to date: under the advisory lock on PostgreSQL,
  // a plain run for any other dialect.
  void migrate();
  void migratePG();
  void migratePass();

  // The one-shot injected failure of the next schema migration that applies something.
  void SetMigrateFault(Error err);
  std::optional<Error> takeMigrateFault();
  void SetSettleFault(Error err);

  static constexpr const char* kLockSQL = "SELECT pg_advisory_lock(hashtext('velmoria:schema-migrate'))";
  static constexpr const char* kUnlockSQL = "SELECT pg_advisory_unlock(hashtext('velmoria:schema-migrate'))";

 private:
  // The run's transaction goes on lockConn when given (a pool of one
  // connection cannot lend a second one), else on a connection of its own.
  void migratePass(sql::PgConnection* lockConn);

  std::unique_ptr<sql::PgPool> db_;
  const Dialect* dialect_;
  std::string dataDir_;
  std::shared_ptr<blobstore::Store> blobs_;
  std::string instanceID_;
  PoolOptions pool_;
  std::mutex settleMu_;
  std::optional<Error> settleFault_;
  std::mutex migrateMu_;
  std::optional<Error> migrateFault_;
  const std::vector<Migration>* registry_;
};

// OpenPostgresWithOptions with all pool options 0 and no blob store.
std::unique_ptr<Store> OpenPostgres(const std::string& dsn, const std::string& artifactsDir);

// The full opening sequence. registry is the list of schema migrations to
// apply (the backend's own unless a test passes another).
std::unique_ptr<Store> OpenPostgresWithOptions(const std::string& dsn, const std::string& artifactsDir,
                                               PoolOptions pool, std::shared_ptr<blobstore::Store> blobs,
                                               const std::vector<Migration>& registry = migrations());

// The dialect-independent tail of opening: the blob store (a Local one on
// artifactsDir when none is given), the schema migration, the directory.
std::unique_ptr<Store> finishOpen(std::unique_ptr<sql::PgPool> db, const Dialect& dialect,
                                  const std::string& artifactsDir, std::shared_ptr<blobstore::Store> blobs,
                                  PoolOptions pool, const std::vector<Migration>& registry = migrations());

}  // namespace ferrowain::store
