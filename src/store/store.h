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
  sql::PgPool& db() { return *db_; }
  // Closes the pool. The artifacts directory stays on disk.
  void close();

  // The rest of what opening recorded. The program itself uses only db()
  // and close(); the tests of opening read these.
  std::string q(std::string_view query) const { return dialect_->rebind(query); }  // dialect's placeholders
  const Dialect& dialect() const { return *dialect_; }
  const std::string& dataDir() const { return dataDir_; }
  blobstore::Store& blobs() { return *blobs_; }
  const PoolOptions& pool() const { return pool_; }

  // Brings the schema up to date: under the advisory lock on PostgreSQL,
  // a plain run for any other dialect.
  void migrate();

  static constexpr const char* kLockSQL = "SELECT pg_advisory_lock(hashtext('velmoria:schema-migrate'))";
  static constexpr const char* kUnlockSQL = "SELECT pg_advisory_unlock(hashtext('velmoria:schema-migrate'))";

 private:
  // Tests arm a one-shot failure of the next schema migration that applies
  // something; the program never does (tests/support/store_seam.h).
  friend struct StoreTestSeam;
  std::optional<Error> takeMigrateFault();

  void migratePG();
  // The run's transaction goes on lockConn when given (a pool of one
  // connection cannot lend a second one), else on a connection of its own.
  void migratePass(sql::PgConnection* lockConn);

  std::unique_ptr<sql::PgPool> db_;
  const Dialect* dialect_;
  std::string dataDir_;
  std::shared_ptr<blobstore::Store> blobs_;
  PoolOptions pool_;
  std::mutex migrateMu_;
  std::optional<Error> migrateFault_;
  const std::vector<Migration>* registry_;
};

// openPostgresWithOptions with all pool options 0 and no blob store.
std::unique_ptr<Store> openPostgres(const std::string& dsn, const std::string& artifactsDir);

// The pool openPostgresWithOptions opens the store on, made without
// connecting: for a caller that prepares it (opens the connections a run
// will need) before the schema step writes anything.
std::unique_ptr<sql::PgPool> newPostgresPool(const std::string& dsn, PoolOptions pool);

// The opening sequence on a pool from newPostgresPool (made with the same options).
std::unique_ptr<Store> openPostgresOnPool(std::unique_ptr<sql::PgPool> db, const std::string& artifactsDir,
                                          PoolOptions pool, std::shared_ptr<blobstore::Store> blobs,
                                          const std::vector<Migration>& registry = migrations());

// The full opening sequence. registry is the list of schema migrations to
// apply (the backend's own unless a test passes another).
std::unique_ptr<Store> openPostgresWithOptions(const std::string& dsn, const std::string& artifactsDir,
                                               PoolOptions pool, std::shared_ptr<blobstore::Store> blobs,
                                               const std::vector<Migration>& registry = migrations());

}  // namespace ferrowain::store
