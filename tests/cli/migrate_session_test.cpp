// The migrate command against targets whose database settings or whose
// environment would change what a session does: another client encoding,
// a database of another encoding, low statement and idle timeouts, and a
// lock connection that the server ends under the run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/error.h"
#include "sql/pg_connection.h"
#include "sql/sqlite.h"
#include "support/background_process.h"
#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::ProcessResult;
using testing::ScratchDatabase;

class MigrateSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    if (!testing::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    snap_ = dir_.file("snap.db");
  }
  void buildSample(int scale) { testing::buildSample(snap_, scale, 5); }
  std::vector<std::string> migrateArgv(const ScratchDatabase& db, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {FERROWAIN_BIN, "migrate", "--source", snap_, "--target", db.dsn(), "--migration-id", "s1"});
    return argv;
  }
  // Reads the target through a session of the tool's own, which the
  // database's timeouts and encoding do not reach.
  static std::string scalar(const ScratchDatabase& db, const std::string& sql) {
    auto c = sql::PgConnection::connect(db.dsn());
    std::vector<sql::Value> row;
    if (!c->queryRow(sql, {}, row) || row.size() != 1) throw Error("no single value: " + sql);
    if (row[0].kind == sql::Value::Kind::Null) return "<null>";
    if (row[0].kind == sql::Value::Kind::Int) return std::to_string(row[0].i);
    if (row[0].kind == sql::Value::Kind::Bool) return row[0].b ? "t" : "f";
    return row[0].s;
  }

  void expectLockLossFails(const ScratchDatabase& db, const std::vector<std::string>& extra);

  testing::TempDir dir_;
  std::string snap_;
};

// "迁移计划 é €": Chinese, a character LATIN1 has and one it lacks.
const std::string kTitle = "\xe8\xbf\x81\xe7\xa7\xbb\xe8\xae\xa1\xe5\x88\x92 \xc3\xa9 \xe2\x82\xac";

TEST_F(MigrateSession, TextsArriveByteExactWhateverTheClientEncodingSettings) {
  buildSample(1);
  sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::Create).exec("UPDATE projects SET name = '" + kTitle + "' WHERE rowid = 1");
  ScratchDatabase db;
  db.exec("ALTER DATABASE " + db.name() + " SET client_encoding = 'LATIN1'");
  ProcessResult r = testing::runProcess(migrateArgv(db, {"PGCLIENTENCODING=LATIN1"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(scalar(db, "SELECT encode(convert_to(name, 'UTF8'), 'hex') FROM projects WHERE name LIKE '%' || chr(8364)"),
            "e8bf81e7a7bbe8aea1e5889220c3a920e282ac");
  EXPECT_NE(scalar(db, "SELECT verified_at FROM migration_control"), "<null>");
}

TEST_F(MigrateSession, TargetOfAnotherEncodingIsRefusedBeforeAnythingIsWritten) {
  buildSample(1);
  ScratchDatabase db("ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C'");
  ProcessResult r = testing::runProcess(migrateArgv(db));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "ferrowain: open target: migrate lock: 目标库编码不受支持：server_encoding=LATIN1（须为 UTF8 或 SQL_ASCII）\n");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                      "WHERE n.nspname = 'public'"),
            "0");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_extension WHERE extname = 'pg_trgm'"), "0");
}

// Timeouts set on the database would cancel the scans and end the idle
// lock connection; the run holds its lock and finishes.
TEST_F(MigrateSession, TimeoutsOfTheDatabaseLeaveTheRunAlone) {
  buildSample(1);
  // With several jobs, connections wait inside the verification's shared
  // snapshot while others read.
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    ScratchDatabase db;
    // In one call: a later session of the fixture's own would already run
    // under the 1 ms statement timeout.
    std::string alter;
    for (const char* setting : {"statement_timeout = '1ms'", "idle_session_timeout = '1s'",
                                "idle_in_transaction_session_timeout = '1s'"})
      alter += "ALTER DATABASE " + db.name() + " SET " + setting + "; ";
    db.exec(alter);
    std::vector<std::string> argv = migrateArgv(db);
    argv.insert(argv.end(), {"--jobs", jobs});
    ProcessResult r = testing::runProcess(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(scalar(db, "SELECT verified_at FROM migration_control"), "<null>");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM migration_table_state WHERE state = 'done'"), "39");
  }
}

// A database that rounds its float output (extra_float_digits below 1)
// would hand back other doubles than were stored: the run could never
// verify, and at the largest double the reading itself fails.
TEST_F(MigrateSession, FloatsReadBackExactWhateverTheDatabaseRoundsTo) {
  buildSample(1);
  sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::Create)
      .exec("UPDATE memory_entries SET confidence = CASE rowid % 4 WHEN 0 THEN 0.1 + 0.2 "
            "WHEN 1 THEN 1.7976931348623157e308 WHEN 2 THEN 4.9e-324 ELSE 2.0 / 3 END");
  for (const char* digits : {"0", "-15"}) {
    SCOPED_TRACE(std::string("extra_float_digits = ") + digits);
    ScratchDatabase db;
    db.exec("ALTER DATABASE " + db.name() + " SET extra_float_digits = " + digits);
    ProcessResult r = testing::runProcess(migrateArgv(db));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM memory_entries WHERE confidence IN "
                         "(0.1::float8 + 0.2::float8, 1.7976931348623157e308, 4.9e-324, 2.0::float8 / 3)"),
              scalar(db, "SELECT count(*) FROM memory_entries"));
    ProcessResult v = testing::runProcess({FERROWAIN_BIN, "verify", "--source", snap_, "--target", db.dsn(), "--out",
                                           dir_.file("verify.json")});
    EXPECT_EQ(v.status, 0) << v.err;
  }
}

// The lock connection ended under the run (here by pg_terminate_backend):
// the lock has gone with it, so the run stops at its next check and records
// no finish.
TEST_F(MigrateSession, LostLockFailsTheRun) {
  buildSample(10);
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    ScratchDatabase db;
    expectLockLossFails(db, {"--jobs", jobs});
  }
}

// The lock is looked at before each table, not once before them all. A run
// resumes with the last tables to copy again; the test holds the first of
// them, ends the run's lock connection while the run waits there, and lets
// it go: the held table was past its check and completes, and no further
// table is copied (the run would otherwise copy every remaining table
// beside whoever took the target meanwhile).
TEST_F(MigrateSession, NoTableIsCopiedAfterTheLockIsLost) {
  buildSample(1);
  ScratchDatabase db;
  ASSERT_EQ(testing::runProcess(migrateArgv(db)).status, 0);
  const std::string later = "'pending_confirms', 'llm_usage_daily', 'secret_keys', 'settings_snapshots', "
                            "'regen_pending', 'context_entries', 'user_commands', 'pending_notices', 'recovery_holds'";
  db.exec("DELETE FROM migration_table_state WHERE table_name IN ('audit_events', " + later +
          "); TRUNCATE audit_events, pending_confirms, llm_usage_daily, secret_keys, settings_snapshots, regen_pending, "
          "context_entries, user_commands, pending_notices, recovery_holds");
  auto holder = sql::PgConnection::connect(db.dsn());
  holder->exec("BEGIN; LOCK TABLE audit_events IN ACCESS EXCLUSIVE MODE");
  testing::BackgroundProcess run(migrateArgv(db), dir_.path(), "migrate");
  // The bound only keeps a run that never gets there from hanging the test.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const std::string waiting = "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                              "WHERE NOT l.granted AND c.relname = 'audit_events'";
  while (scalar(db, waiting) == "0" && run.running() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(scalar(db, waiting), "1") << "the run never reached audit_events";
  ASSERT_EQ(scalar(db, "SELECT pg_terminate_backend(pid)::text FROM pg_locks WHERE locktype = 'advisory' AND granted "
                       "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND "
                       "objid::bigint = (hashtext('ferrowain:migrate')::bigint & 4294967295)"),
            "true");
  holder->exec("COMMIT");
  ProcessResult r = run.wait();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.rfind("ferrowain: 目标库迁移锁已丢失（锁连接已断开）：", 0), 0u) << r.err;
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM migration_table_state WHERE table_name IN (" + later + ")"), "0");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM pending_confirms"), "0");
}

void MigrateSession::expectLockLossFails(const ScratchDatabase& db, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = migrateArgv(db);
  argv.insert(argv.end(), extra.begin(), extra.end());
  testing::BackgroundProcess run(argv, dir_.path(), "run");
  const std::string lockHolder =
      "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
      "database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND "
      "objid::bigint = (hashtext('ferrowain:migrate')::bigint & 4294967295)";
  bool terminated = false;
  for (int i = 0; i < 3000 && run.running() && !terminated; ++i) {
    try {
      // Two tables done: the copy is under way and well before the finish.
      if (std::stoll(scalar(db, "SELECT count(*) FROM migration_table_state")) >= 2) {
        std::string pid = scalar(db, lockHolder);
        terminated = scalar(db, "SELECT pg_terminate_backend(" + pid + ")") == "t";
      }
    } catch (const Error&) {
      // The control tables do not exist yet.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(terminated) << "the lock holder was never terminated";
  ProcessResult r = run.wait();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("ferrowain: 目标库迁移锁已丢失（锁连接已断开）：", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(scalar(db, "SELECT coalesce(finished_at, '<none>') FROM migration_control"), "<none>");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                      "database = (SELECT oid FROM pg_database WHERE datname = current_database())"),
            "0");
}

}  // namespace
}  // namespace ferrowain
