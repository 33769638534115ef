/*
 * Runs the registry's migrations on a SQLite database by giving the shared runner a target that
 * turns its calls into statements on one borrowed connection, which must outlive the pass.
 */
#include "store/sqlite_migrate.h"

namespace ferrowain::store {

namespace {

class SqliteTarget : public MigrationTarget {
 public:
  explicit SqliteTarget(sql::SqliteDb& db) : db_(db) {}
  void begin() override { db_.exec("BEGIN IMMEDIATE"); }
  void exec(const std::string& sql) override { db_.exec(sql); }
  void execParams(const std::string& sql, const std::vector<sql::Value>& params) override {
    sql::SqliteStmt st = db_.prepare(sql);
    for (std::size_t i = 0; i < params.size(); ++i) st.bindValue(static_cast<int>(i + 1), params[i]);
    // SQLite does the work of a statement as it is stepped, so any rows are read to the end and
    // dropped.
    while (st.step()) {
    }
  }
  std::unique_ptr<sql::RowStream> query(const std::string& sql) override {
    return std::make_unique<sql::SqliteStmt>(db_.prepare(sql));
  }
  void commit() override { db_.exec("COMMIT"); }
  void rollback() noexcept override {
    // An exception leaving a noexcept function would end the program.
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
    }
  }

 private:
  sql::SqliteDb& db_;
};

}  // namespace

void migrateSqlite(sql::SqliteDb& db, const std::vector<Migration>& registry, const Sleeper& sleep) {
  SqliteTarget target(db);
  runMigrationPass(target, sqliteDialect(), registry, [] { return std::optional<Error>(); }, sleep);
}

}  // namespace ferrowain::store
