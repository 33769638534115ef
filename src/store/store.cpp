/*
 * Opens a PostgreSQL store through a chain of functions: the pool is made from the connection
 * string and options, a Store takes ownership of it, the schema is migrated, and only then is the
 * artifacts directory made and the store returned. Migration branches on the dialect's name, but
 * both ways end in one pass that wraps the pool in a transaction target for the shared runner. On
 * PostgreSQL the advisory lock is held around that whole pass.
 */
#include "store/store.h"

#include <climits>

#include "blobstore/local.h"
#include "common/fs.h"
#include "common/messages.h"
#include "sql/pg_transaction.h"

namespace ferrowain::store {

namespace {

// The run's view of the target: a transaction on the pool (or on a given connection).
class PgTarget : public MigrationTarget {
 public:
  PgTarget(sql::PgPool& pool, sql::PgConnection* own) : pool_(pool), own_(own) {}
  void begin() override {
    if (own_ != nullptr)
      tx_.emplace(*own_);
    else
      tx_.emplace(pool_);
  }
  void exec(const std::string& sql) override { tx_->conn().exec(sql); }
  void execParams(const std::string& sql, const std::vector<sql::Value>& params) override {
    tx_->conn().execParams(sql, params);
  }
  std::unique_ptr<sql::RowStream> query(const std::string& sql) override { return tx_->conn().query(sql); }
  void commit() override { tx_->commit(); }
  void rollback() noexcept override {
    // There is no transaction to undo if begin() has not succeeded.
    if (tx_) tx_->rollback();
  }

 private:
  sql::PgPool& pool_;
  sql::PgConnection* own_;
  std::optional<sql::Transaction> tx_;
};

// Stops at INT64_MAX instead of overflowing: 30 gives 30000, while 9223372036854776 gives
// INT64_MAX.
int64_t millisOf(int64_t seconds) {
  int64_t ms = 0;
  return __builtin_mul_overflow(seconds, 1000, &ms) ? INT64_MAX : ms;
}

}  // namespace

Store::Store(std::unique_ptr<sql::PgPool> db, const Dialect& dialect, std::string dataDir,
             std::shared_ptr<blobstore::Store> blobs, PoolOptions pool, const std::vector<Migration>& registry)
    : db_(std::move(db)),
      dialect_(&dialect),
      dataDir_(std::move(dataDir)),
      blobs_(std::move(blobs)),
      pool_(pool),
      registry_(&registry) {}

void Store::close() { db_->close(); }

std::optional<Error> Store::takeMigrateFault() {
  std::lock_guard lock(migrateMu_);
  std::optional<Error> out = std::move(migrateFault_);
  // A moved-from optional still counts as holding a value, so without the reset the fault would be
  // reported again on the next call.
  migrateFault_.reset();
  return out;
}

void Store::migrate() {
  if (dialect_->name() == "postgres")
    migratePG();
  else
    migratePass(nullptr);
}

void Store::migratePG() {
  sql::PgPool::Lease lock = withPrefix(msg::kMigrateLockPrefix.text, [&] { return db_->acquire(); });
  withPrefix(msg::kMigrateLockPrefix.text, [&] { lock->exec(kLockSQL); });
  // Unlocks on every way out. Should the unlock itself fail, the connection
  // is closed rather than pooled: closing is what surely drops the lock.
  struct Unlock {
    // Declared after the lease, the guard is destroyed before it, so the unlock runs while the
    // connection is still held. The lock belongs to the server session and has to be released on
    // the connection that took it.
    sql::PgPool::Lease& lease;
    ~Unlock() {
      try {
        lease->exec(kUnlockSQL);
      } catch (...) {
        lease.discard();
      }
    }
  } unlock{lock};
  migratePass(db_->limits().maxOpen == 1 ? &*lock : nullptr);
}

void Store::migratePass(sql::PgConnection* lockConn) {
  PgTarget target(*db_, lockConn);
  runMigrationPass(target, *dialect_, *registry_, [this] { return takeMigrateFault(); });
}

std::unique_ptr<Store> openPostgres(const std::string& dsn, const std::string& artifactsDir) {
  return openPostgresWithOptions(dsn, artifactsDir, PoolOptions{}, nullptr);
}

std::unique_ptr<sql::PgPool> newPostgresPool(const std::string& dsn, PoolOptions pool) {
  PoolOptions eff = pool.effective();
  std::string target = dsn;
  // At 0 the server's own timeout setting stays in force. When set, the limit also covers the wait
  // for the migration lock, which is an ordinary statement.
  if (eff.queryTimeoutSec > 0)
    target = appendPGRuntimeParam(target, "statement_timeout", std::to_string(millisOf(eff.queryTimeoutSec)));
  auto db = std::make_unique<sql::PgPool>(target, sql::PoolLimits{});
  db->setMaxOpen(eff.maxOpenConn);
  db->setMaxIdle(eff.maxIdleConn);
  db->setMaxIdleTime(std::chrono::seconds(eff.connMaxIdleTimeSec));
  if (eff.connMaxLifetimeSec > 0) db->setMaxLifetime(std::chrono::seconds(eff.connMaxLifetimeSec));
  return db;
}

std::unique_ptr<Store> openPostgresOnPool(std::unique_ptr<sql::PgPool> db, const std::string& artifactsDir,
                                          PoolOptions pool, std::shared_ptr<blobstore::Store> blobs,
                                          const std::vector<Migration>& registry) {
  PoolOptions eff = pool.effective();
  // On every failure below the pool goes away with its owner (db, then
  // the store), and destroying a pool closes it; the error passes up unchanged.
  if (!blobs) blobs = blobstore::newLocal(artifactsDir);
  auto store =
      std::make_unique<Store>(std::move(db), postgresDialect(), artifactsDir, std::move(blobs), eff, registry);
  // If makeDirs fails after this, no store is returned, but nothing here takes the schema back.
  store->migrate();
  makeDirs(artifactsDir, 0755);
  return store;
}

std::unique_ptr<Store> openPostgresWithOptions(const std::string& dsn, const std::string& artifactsDir,
                                               PoolOptions pool, std::shared_ptr<blobstore::Store> blobs,
                                               const std::vector<Migration>& registry) {
  return openPostgresOnPool(newPostgresPool(dsn, pool), artifactsDir, pool, std::move(blobs), registry);
}

}  // namespace ferrowain::store
