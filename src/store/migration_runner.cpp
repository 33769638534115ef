/*
 * Brings a database's schema up to date in one transaction. runMigrationPass opens it through
 * beginMigrationTransaction, collects the recorded versions in appliedVersions and hands each
 * registry entry not among them to applyOne, which runs its statements and then records it. Errors
 * travel up as exceptions; once the transaction is open, RollbackGuard answers them with a
 * rollback. The registry must be in ascending order, since its order is both the order of
 * application and the source of the latest version.
 */
#include "store/migration_runner.h"

#include <set>
#include <thread>

#include "common/messages.h"
#include "common/timestamp.h"
#include "store/busy.h"

namespace ferrowain::store {

namespace {

constexpr int kBeginRetries = 4;

// Rolls the run's transaction back on every way out but a commit.
class RollbackGuard {
 public:
  explicit RollbackGuard(MigrationTarget& t) : t_(t) {}
  ~RollbackGuard() {
    if (armed_) t_.rollback();
  }
  void disarm() { armed_ = false; }

 private:
  MigrationTarget& t_;
  bool armed_ = true;
};

int64_t readVersion(const sql::Value& v) {
  if (v.kind == sql::Value::Kind::Int) return v.i;
  throw Error(msg::fill(msg::kVersionNotInteger));
}

std::set<int64_t> appliedVersions(MigrationTarget& target, const std::set<int64_t>& known,
                                  const std::vector<Migration>& registry) {
  std::set<int64_t> applied;
  std::unique_ptr<sql::RowStream> rows =
      withPrefix(msg::kMigratePrefix.text, [&] { return target.query(kVersionQuerySQL); });
  std::vector<sql::Value> row;
  while (withPrefix(msg::kMigratePrefix.text, [&] { return rows->next(row); })) {
    int64_t v = withPrefix(msg::kMigratePrefix.text, [&] {
      if (row.empty()) throw Error(msg::fill(msg::kVersionNoColumn));
      return readVersion(row[0]);
    });
    // Also refuses a gap: with entries 1, 2 and 4, a recorded 3 fails just as a 5 would. This
    // throw stands outside withPrefix, so it adds the prefix itself.
    if (known.count(v) == 0)
      throw Error(cat(msg::kMigratePrefix.text, msg::fill(msg::kTargetSchemaNewer, v, latestMigrationVersion(registry))));
    applied.insert(v);
  }
  return applied;
}

void applyOne(MigrationTarget& target, const Dialect& dialect, const Migration& m,
              const std::function<std::optional<Error>()>& takeFault) {
  std::string dname = dialect.name();
  auto it = m.up.find(dname);
  // An empty list counts as missing, so an entry with nothing to do in a dialect still needs a
  // harmless statement such as SELECT 1.
  if (it == m.up.end() || it->second.empty())
    throw Error(cat(msg::kMigratePrefix.text, msg::fill(msg::kMissingDialect, m.version, m.name, dname)));
  std::string tag = msg::fill(msg::kSchemaStep, m.version, m.name);
  std::string failed = msg::fill(msg::kSchemaStepPrefix, m.version, m.name);
  for (const std::string& stmt : it->second) withPrefix(failed, [&] { target.exec(dialect.rebind(stmt)); });
  // Raised after the entry's statements but before its version row, so the rollback has schema
  // changes to undo.
  if (std::optional<Error> fault = takeFault()) throw rewrapped(*fault, cat(tag, msg::kPlantedFaultPrefix.text, fault->what()));
  withPrefix(cat(tag, msg::kVersionRecordPrefix.text), [&] {
    target.execParams(dialect.rebind(kVersionInsertSQL),
                      {sql::Value::integer(m.version), sql::Value::text(m.name), sql::Value::text(nowISO())});
  });
}

}  // namespace

void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

void beginMigrationTransaction(MigrationTarget& target, const Sleeper& sleep) {
  for (int retries = 0;; ++retries) {
    try {
      target.begin();
      return;
    } catch (const std::exception& e) {
      // Five attempts at most: retries 0 to 3 sleep 200, 400, 600 and 800 ms, 2 s in total, and a
      // failure at retries 4 is thrown.
      if (retries >= kBeginRetries || !isBusy(e)) throw rewrapped(e, cat(msg::kMigratePrefix.text, e.what()));
    }
    sleep(std::chrono::milliseconds(200 * (retries + 1)));
  }
}

void runMigrationPass(MigrationTarget& target, const Dialect& dialect, const std::vector<Migration>& registry,
                      const std::function<std::optional<Error>()>& takeFault, const Sleeper& sleep) {
  beginMigrationTransaction(target, sleep);
  // Made only after begin has succeeded, so a failed begin is not followed by a rollback.
  RollbackGuard guard(target);
  withPrefix(msg::kMigratePrefix.text, [&] { target.exec(dialect.rebind(kVersionTableSQL)); });
  std::set<int64_t> known;
  for (const Migration& m : registry) known.insert(m.version);
  std::set<int64_t> applied = appliedVersions(target, known, registry);
  for (const Migration& m : registry) {
    // applied is not updated here, so a version listed twice would run twice and break the primary
    // key with its second row.
    if (applied.count(m.version) == 0) applyOne(target, dialect, m, takeFault);
  }
  // A commit that fails may leave the transaction open (SQLite keeps it
  // after a busy COMMIT), so the guard stays armed until it succeeds.
  target.commit();
  guard.disarm();
}

int64_t latestMigrationVersion(const std::vector<Migration>& registry) {
  return registry.empty() ? 0 : registry.back().version;
}

int64_t latestMigrationVersion() { return latestMigrationVersion(migrations()); }

// Qualified, because a bare nowISO() here would call itself.
std::string nowISO() { return ferrowain::nowISO(); }

}  // namespace ferrowain::store
