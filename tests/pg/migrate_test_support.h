// Small helpers shared by the migrate tests that run against the sandbox
// server: a pool on a scratch database and a SQLite source file beside it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "sql/pg_pool.h"
#include "sql/sqlite.h"
#include "support/pg_fixture.h"
#include "support/temp_dir.h"

namespace ferrowain::testing {

inline std::unique_ptr<sql::PgPool> poolOn(const ScratchDatabase& db) {
  return std::make_unique<sql::PgPool>(db.dsn(), sql::PoolLimits{16, 8, std::chrono::seconds(300),
                                                                 std::chrono::seconds(0)});
}

// A scratch target database, its pool and a SQLite source file.
class MigratePgTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    pool_ = poolOn(db());
    srcPath_ = dir_.file("source.db");
    src_ = sql::SqliteDb::open(srcPath_, sql::SqliteDb::Mode::Create);
  }
  void TearDown() override {
    src_.close();
    if (pool_) pool_->close();
  }
  sql::PgPool& pool() { return *pool_; }
  sql::SqliteDb& src() { return src_; }

  TempDir dir_;
  std::string srcPath_;
  std::unique_ptr<sql::PgPool> pool_;
  sql::SqliteDb src_;
};

}  // namespace ferrowain::testing
