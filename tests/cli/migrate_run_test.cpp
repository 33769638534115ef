// The migrate command end to end: the built binary against a scratch database
// on the sandbox server, with sample databases of the backend's full schema.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <libpq-fe.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "common/digest.h"
#include "common/error.h"
#include "common/json.h"
#include "ferrowain/manifest.h"
#include "source/source.h"
#include "sql/pg_pool.h"
#include "sql/sqlite.h"
#include "store/store.h"
#include "support/background_process.h"
#include "support/catalogue.h"
#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"
#include "destination/target_scan.h"
#include "destination/target_table.h"

namespace ferrowain {
namespace {

using testing::ProcessResult;
using testing::runFerrowain;
using testing::ScratchDatabase;
using testing::TempDir;
using Names = std::vector<std::string>;

// The top-level keys of an indented report, in the order written.
Names topKeys(const std::string& report) {
  Names keys;
  std::regex key("^  \"([a-z_]+)\":");
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, key)) keys.push_back(m[1]);
  }
  return keys;
}

struct Entry {
  std::string table, checksum, state;
  int64_t sourceCount = 0, targetCount = 0;
};

// The per-table entries of a compact report.
std::vector<Entry> entriesOf(const std::string& compact) {
  std::vector<Entry> out;
  std::regex entry(
      R"re(\{"checksum":"([0-9a-f]*)","source_count":(\d+),"state":"([a-z()]+)","table":"([a-z_]+)","target_count":(\d+)\})re");
  for (auto it = std::sregex_iterator(compact.begin(), compact.end(), entry); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out.push_back({m[4], m[1], m[3], std::stoll(m[2]), std::stoll(m[5])});
  }
  return out;
}

Names tablesOf(const std::vector<Entry>& entries) {
  Names t;
  for (const auto& e : entries) t.push_back(e.table);
  return t;
}

using Background = testing::BackgroundProcess;

class MigrateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    if (!testing::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    db_ = std::make_unique<ScratchDatabase>();
    snap_ = dir_.file("snap.db");
    useSample(1, 7);
  }

  void useSample(int scale, int seed) {
    std::filesystem::copy_file(testing::cachedSample(scale, seed), snap_, std::filesystem::copy_options::overwrite_existing);
  }

  std::vector<std::string> migrateArgs(const std::string& id = "m1", const Names& extra = {}) {
    std::vector<std::string> args = {"migrate", "--source", snap_, "--target", db_->dsn(), "--migration-id", id};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  ProcessResult migrate(const std::string& id = "m1", const Names& extra = {}) {
    return runFerrowain(migrateArgs(id, extra));
  }
  Background migrateInBackground(const std::string& name, const std::string& id = "m1") {
    std::vector<std::string> argv = migrateArgs(id);
    argv.insert(argv.begin(), FERROWAIN_BIN);
    return Background(argv, dir_.path(), name);
  }

  // Builds the target schema by opening the store, as a run would.
  void prepareTarget() {
    auto s = store::openPostgres(db_->dsn(), dir_.file("prep-artifacts"));
    s->close();
  }

  void sqliteExec(const std::string& sql) {
    auto db = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::Create);
    db.exec(sql);
  }
  int64_t sqliteCount(const std::string& table) {
    auto db = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::ReadOnlyQueries);
    return db.queryInt("SELECT COUNT(*) FROM \"" + table + "\"");
  }
  std::vector<std::pair<std::string, int64_t>> sourceCounts() {
    auto db = openSourceRO(snap_);
    return sqliteTableCounts(db);
  }
  std::string snapID() { return fileSHA256(snap_).sha256; }

  // Every write to the target's tables from now on lands in write_log.
  void logWrites() {
    db_->exec(
        "CREATE TABLE write_log (tbl TEXT, op TEXT);"
        "CREATE FUNCTION log_write() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "INSERT INTO write_log VALUES (TG_TABLE_NAME, TG_OP); RETURN NULL; END $$;");
    for (const std::string& t : db_->rows("SELECT tablename FROM pg_tables WHERE schemaname='public' AND "
                                          "tablename NOT IN ('write_log')"))
      db_->exec("CREATE TRIGGER log_" + t + " AFTER INSERT OR UPDATE OR DELETE ON \"" + t +
                "\" FOR EACH ROW EXECUTE FUNCTION log_write()");
  }

  std::unique_ptr<ScratchDatabase> db_;
  TempDir dir_;
  std::string snap_;
};

TEST_F(MigrateRun, FirstRunThenIdempotentSecondRun) {
  ProcessResult r = migrate();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(topKeys(r.out), (Names{"command", "migration_id", "rows_total", "source_schema_version",
                                   "source_snapshot_id", "started_at", "tables", "verified_at"}));
  std::string compact = testing::compactOf(r.out);
  EXPECT_EQ(db_->scalar("SELECT report FROM migration_control"), compact);

  // Every table of the sample, in copy order, copied in full.
  auto counts = sourceCounts();
  ASSERT_EQ(counts.size(), 39u);
  std::vector<Entry> entries = entriesOf(compact);
  ASSERT_EQ(entries.size(), 39u);
  int64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    EXPECT_EQ(e.table, counts[i].first);
    EXPECT_EQ(e.state, "done") << e.table;
    EXPECT_EQ(e.sourceCount, counts[i].second) << e.table;
    EXPECT_EQ(e.targetCount, counts[i].second) << e.table;
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM \"" + e.table + "\""), std::to_string(e.sourceCount)) << e.table;
    EXPECT_EQ(db_->scalar("SELECT source_count || '|' || target_count || '|' || checksum || '|' || state FROM "
                          "migration_table_state WHERE migration_id='m1' AND table_name='" + e.table + "'"),
              cat(e.sourceCount, "|", e.targetCount, "|", e.checksum, "|done"));
    total += e.sourceCount;
  }
  EXPECT_GT(total, 0);

  std::string head = cat("{\"command\":\"migrate\",\"migration_id\":\"m1\",\"rows_total\":", total,
                         ",\"source_schema_version\":25,\"source_snapshot_id\":\"", snapID(), "\",\"started_at\":\"");
  EXPECT_EQ(compact.rfind(head, 0), 0u) << compact.substr(0, 300);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(compact, m, std::regex(R"re("verified_at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)"\}$)re")));
  EXPECT_EQ(db_->scalar("SELECT verified_at FROM migration_control"), m[1].str());
  std::string started = db_->scalar("SELECT started_at FROM migration_control");

  // Both serial sequences follow the copied ids.
  for (const char* t : {"command_audit", "audit_events"}) {
    std::string next = db_->scalar(cat("SELECT nextval(pg_get_serial_sequence('", t, "', 'id'))"));
    std::string want = db_->scalar(cat("SELECT COALESCE(MAX(id), 1) + 1 FROM ", t));
    EXPECT_EQ(next, want) << t;
  }
  // The generated search column is computed by the target, never copied.
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM knowledge WHERE tsv IS NOT NULL"),
            std::to_string(sqliteCount("knowledge")));

  // The second run confirms every table and writes no row but the control
  // row: its earlier finish cleared at the start, then the new finish.
  db_->exec("SELECT setval(pg_get_serial_sequence('command_audit', 'id'), 1000)");
  logWrites();
  ProcessResult again = migrate();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  std::string compact2 = testing::compactOf(again.out);
  std::vector<Entry> entries2 = entriesOf(compact2);
  ASSERT_EQ(entries2.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries2[i].state, "done(idempotent)");
    EXPECT_EQ(entries2[i].table, entries[i].table);
    EXPECT_EQ(entries2[i].checksum, entries[i].checksum);
    EXPECT_EQ(entries2[i].sourceCount, entries[i].sourceCount);
    EXPECT_EQ(entries2[i].targetCount, entries[i].targetCount);
  }
  EXPECT_EQ(db_->rows("SELECT tbl, op FROM write_log"), (Names{"migration_control|UPDATE", "migration_control|UPDATE"}));
  EXPECT_EQ(db_->scalar("SELECT report FROM migration_control"), compact2);
  EXPECT_EQ(db_->scalar("SELECT started_at FROM migration_control"), started);
  // A table found done gets no sequence change.
  EXPECT_EQ(db_->scalar("SELECT last_value FROM command_audit_id_seq"), "1000");
}

TEST_F(MigrateRun, GuardRefusals) {
  ASSERT_EQ(migrate().status, 0);
  std::string first = snapID();

  ProcessResult other = migrate("m2");
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, "ferrowain: 目标库已有其他迁移记录（1 条）：拒绝覆盖，换空库或专项回迁方案\n");

  useSample(1, 8);
  ProcessResult changed = migrate();
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.out, "");
  EXPECT_EQ(changed.err, "ferrowain: 同 migration_id 但快照不同（库=" + first.substr(0, 12) + "… 本次=" +
                             snapID().substr(0, 12) + "…）：仅同一冻结快照可续传\n");

  // Business rows without any migration record.
  useSample(1, 7);
  std::string rows = db_->scalar("SELECT rows_total FROM (SELECT (report::json->>'rows_total') AS rows_total "
                                 "FROM migration_control) r");
  db_->exec("DELETE FROM migration_table_state; DELETE FROM migration_control");
  ProcessResult foreign = migrate();
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.out, "");
  EXPECT_EQ(foreign.err, "ferrowain: 目标库业务表已有 " + rows + " 行且无迁移身份：拒绝（非空目标不得作为迁移目标）\n");
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM migration_control"), "0");
}

// A run that fails at one table, and the next run that resumes there.
TEST_F(MigrateRun, ResumeAfterAFailedTable) {
  prepareTarget();
  std::string victim;
  auto src = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::ReadOnlyQueries);
  auto st = src.prepare("SELECT id FROM messages ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(st.step());
  victim = std::string(st.columnText(0));
  db_->exec("ALTER TABLE messages ADD CONSTRAINT refuse_one CHECK (id <> '" + victim + "')");

  ProcessResult failed = migrate();
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  // The line names the constraint and the row it refused.
  EXPECT_EQ(failed.err, "ferrowain: table messages: insert: 约束 refuse_one，键 id=\"" + victim +
                            "\"：new row for relation \"messages\" violates check constraint \"refuse_one\"\n");
  Names before = {"projects", "users", "profiles", "settings", "plugins", "conversations", "runs"};
  EXPECT_EQ(db_->rows("SELECT table_name FROM migration_table_state ORDER BY finished_at"), before);
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM messages"), "0");
  EXPECT_EQ(db_->scalar("SELECT (finished_at IS NULL) || '|' || (report IS NULL) FROM migration_control"),
            "true|true");

  db_->exec("ALTER TABLE messages DROP CONSTRAINT refuse_one");
  ProcessResult resumed = migrate();
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  std::vector<Entry> entries = entriesOf(testing::compactOf(resumed.out));
  ASSERT_EQ(entries.size(), 39u);
  for (std::size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(entries[i].state, i < before.size() ? "done(idempotent)" : "done") << entries[i].table;
}

// Four tables at a time, with one of them refused in the middle: the run
// fails with that table's line, no table is left half-copied, and the next
// run finishes with every table in copy order and the checksums a run on one
// connection gives.
TEST_F(MigrateRun, FourJobsWithAFailureInTheMiddle) {
  useSample(3, 7);
  prepareTarget();
  // Indexes built after a table's load must come back exactly as they were.
  const std::string indexes =
      "SELECT c.relname || '|' || pg_get_indexdef(i.indexrelid) || '|' || i.indisvalid FROM pg_index i "
      "JOIN pg_class c ON c.oid=i.indexrelid JOIN pg_namespace n ON n.oid=c.relnamespace "
      "WHERE n.nspname='public' AND i.indrelid::regclass::text NOT LIKE 'migration\\_%' ORDER BY 1";
  Names catalogue = db_->rows(indexes);
  db_->exec("ALTER TABLE messages ADD CONSTRAINT refuse_all CHECK (id = '')");
  ProcessResult failed = migrate("m1", {"--jobs", "4"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  std::string first;
  {
    auto src = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::ReadOnlyQueries);
    auto st = src.prepare("SELECT id FROM messages ORDER BY id LIMIT 1");
    ASSERT_TRUE(st.step());
    first = std::string(st.columnText(0));
  }
  // The first row sent in key order is the one refused.
  EXPECT_EQ(failed.err, "ferrowain: table messages: insert: 约束 refuse_all，键 id=\"" + first +
                            "\"：new row for relation \"messages\" violates check constraint \"refuse_all\"\n");
  auto counts = sourceCounts();
  std::size_t done = 0;
  for (const auto& [table, rows] : counts) {
    std::string state = db_->scalar("SELECT COALESCE((SELECT state || '|' || target_count FROM migration_table_state "
                                    "WHERE table_name='" + table + "'), 'none')");
    std::string now = db_->scalar("SELECT count(*) FROM \"" + table + "\"");
    if (state == "none") {
      // Untouched, or committed whole just before the stop reached it and
      // not yet recorded (the resume confirms it): never part of a table.
      EXPECT_TRUE(now == "0" || now == std::to_string(rows)) << table << " was left half-copied: " << now;
    } else {
      EXPECT_EQ(state, cat("done|", rows)) << table;
      EXPECT_EQ(now, std::to_string(rows)) << table;
      ++done;
    }
  }
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, counts.size());
  EXPECT_EQ(db_->scalar("SELECT (finished_at IS NULL) || '|' || (report IS NULL) FROM migration_control"),
            "true|true");

  db_->exec("ALTER TABLE messages DROP CONSTRAINT refuse_all");
  ProcessResult resumed = migrate("m1", {"--jobs", "4"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  std::vector<Entry> entries = entriesOf(testing::compactOf(resumed.out));
  ASSERT_EQ(entries.size(), counts.size());

  ScratchDatabase single;
  ProcessResult one = runFerrowain({"migrate", "--source", snap_, "--target", single.dsn(), "--migration-id", "m1"});
  ASSERT_EQ(one.status, 0) << one.err;
  std::vector<Entry> sequential = entriesOf(testing::compactOf(one.out));
  ASSERT_EQ(sequential.size(), counts.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].table, counts[i].first);
    EXPECT_EQ(entries[i].sourceCount, counts[i].second) << entries[i].table;
    EXPECT_EQ(entries[i].targetCount, counts[i].second) << entries[i].table;
    EXPECT_EQ(entries[i].checksum, sequential[i].checksum) << entries[i].table;
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM \"" + entries[i].table + "\""), std::to_string(counts[i].second));
  }
  Names after = db_->rows(indexes);
  ASSERT_EQ(after.size(), catalogue.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], catalogue[i]);
}

// The report and the artifact directory name the snapshot's rows: they
// are no wider than the snapshot. A report that is replaced keeps its mode.
unsigned permissionsOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(MigrateRun, TheReportAndArtifactsAreNoWiderThanTheSnapshot) {
  ::chmod(snap_.c_str(), 0600);
  std::string out = dir_.file("reports/migrate.json");
  ProcessResult r = migrate("m1", {"--out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(permissionsOf(out), 0600u);
  EXPECT_EQ(permissionsOf(dir_.file("reports")), 0700u);
  EXPECT_EQ(permissionsOf(dir_.file("migrate-artifacts")), 0700u);
  ::chmod(out.c_str(), 0640);
  ProcessResult again = migrate("m1", {"--out", out});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(permissionsOf(out), 0640u);
}

// The final check includes the tables migrate leaves empty: a rerun on a
// target where a backend left a row in one of them fails naming its key,
// and the finish is not recorded again until the row is gone.
TEST_F(MigrateRun, ARowInATableLeftEmptyFailsTheFinalCheck) {
  ASSERT_EQ(migrate().status, 0);
  struct Case {
    std::string table, insert, line;
  } cases[] = {
      {"admission_leases", "INSERT INTO admission_leases VALUES ('r-2', 'host-a', 'now', NULL)",
       "表 admission_leases 应为空（迁移不复制此表）却有 1 行：首行键 (run_id=r-2)"},
      {"run_commands",
       "INSERT INTO run_commands (command_id, kind, created_at) VALUES ('cmd-5', 'stop', 'now'), ('cmd-4', 'go', 'now')",
       "表 run_commands 应为空（迁移不复制此表）却有 2 行：首行键 (command_id=cmd-4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    db_->exec("UPDATE migration_control SET finished_at = NULL, verified_at = NULL");
    db_->exec(c.insert);
    ProcessResult r = migrate();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ferrowain: " + c.line + "\n");
    EXPECT_EQ(db_->scalar("SELECT coalesce(verified_at, '<none>') FROM migration_control"), "<none>");
    db_->exec("DELETE FROM " + c.table);
  }
  ProcessResult clean = migrate();
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_NE(db_->scalar("SELECT coalesce(verified_at, '<none>') FROM migration_control"), "<none>");
}

// Killed in the middle of a large table's copy: the open transaction dies with
// the connection and the next run with the same arguments finishes.
TEST_F(MigrateRun, KilledInTheMiddleOfATable) {
  useSample(40, 7);
  {
    Background run = migrateInBackground("killed");
    bool copying = false;
    for (int i = 0; i < 6000 && run.running(); ++i) {
      if (db_->scalar("SELECT count(*) FROM pg_stat_activity WHERE datname=current_database() AND "
                      "query LIKE 'COPY \"messages\"%'") != "0") {
        copying = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(copying) << "the copy of messages was never seen";
    run.kill9();
    EXPECT_EQ(run.wait().status, 128 + SIGKILL);
  }
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM migration_table_state WHERE table_name='messages'"), "0");
  ProcessResult again = migrate();
  ASSERT_EQ(again.status, 0) << again.err;
  std::vector<Entry> entries = entriesOf(testing::compactOf(again.out));
  ASSERT_EQ(entries.size(), 39u);
  EXPECT_EQ(entries[6].state, "done(idempotent)");  // runs
  EXPECT_EQ(entries[7].table, "messages");
  EXPECT_EQ(entries[7].state, "done");
  EXPECT_EQ(entries[7].targetCount, sqliteCount("messages"));
}

// Two runs at once: the second waits for the first and then sees its control row.
TEST_F(MigrateRun, ConcurrentRuns) {
  {
    Background a = migrateInBackground("a", "m1");
    Background b = migrateInBackground("b", "m2");
    ProcessResult ra = a.wait();
    ProcessResult rb = b.wait();
    ProcessResult& won = ra.status == 0 ? ra : rb;
    ProcessResult& lost = ra.status == 0 ? rb : ra;
    EXPECT_EQ(won.status, 0) << won.err;
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.out, "");
    EXPECT_EQ(lost.err, "ferrowain: 目标库已有其他迁移记录（1 条）：拒绝覆盖，换空库或专项回迁方案\n");
  }
  db_ = std::make_unique<ScratchDatabase>();
  {
    Background a = migrateInBackground("c", "m1");
    Background b = migrateInBackground("d", "m1");
    ProcessResult ra = a.wait();
    ProcessResult rb = b.wait();
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    std::set<std::string> statesA, statesB;
    for (const Entry& e : entriesOf(testing::compactOf(ra.out))) statesA.insert(e.state);
    for (const Entry& e : entriesOf(testing::compactOf(rb.out))) statesB.insert(e.state);
    std::set<std::set<std::string>> both = {statesA, statesB};
    EXPECT_EQ(both, (std::set<std::set<std::string>>{{"done"}, {"done(idempotent)"}}));
  }
}

TEST_F(MigrateRun, PasswordNeverShown) {
  const std::string secret = "s3cret-Pw-91";
  std::string kv = db_->dsn() + " password=" + secret;
  ProcessResult ok = runFerrowain({"migrate", "--source", snap_, "--target", kv, "--migration-id", "m1"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  std::string url = db_->url();
  url.insert(url.find('@'), ":" + secret);
  ProcessResult again = runFerrowain({"migrate", "--source", snap_, "--target", url, "--migration-id", "m1"});
  ASSERT_EQ(again.status, 0) << again.err;
  for (const ProcessResult* r : {&ok, &again}) {
    EXPECT_EQ(r->out.find(secret), std::string::npos);
    EXPECT_EQ(r->err.find(secret), std::string::npos);
  }
  for (const std::string& row : db_->rows("SELECT c::text FROM migration_control c UNION ALL "
                                          "SELECT s::text FROM migration_table_state s"))
    EXPECT_EQ(row.find(secret), std::string::npos) << row;

  ProcessResult refused = runFerrowain(
      {"migrate", "--source", snap_, "--target", "host=127.0.0.1 port=1 password=" + secret, "--migration-id", "m1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "ferrowain: open target: migrate lock: connection to server at \"127.0.0.1\", port 1 failed: "
            "Connection refused Is the server running on that host and accepting TCP/IP connections?\n");
}

TEST_F(MigrateRun, ArtifactsOutFileAndRelativeSource) {
  std::filesystem::create_directories(dir_.file("art/sub"));
  testing::writeFile(dir_.file("art/a.bin"), "alpha");
  testing::writeFile(dir_.file("art/sub/b.txt"), "beta & <gamma>");
  ProcessResult r = runFerrowain({"migrate", "--source", "snap.db", "--target", db_->dsn(), "--migration-id", "m1",
                                  "--artifacts", "art", "--out", "reports/one/report.json"},
                                 dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testing::fileExists(dir_.file("migrate-artifacts")));
  std::string report = testing::readFile(dir_.file("reports/one/report.json"));
  EXPECT_EQ(topKeys(report), (Names{"artifacts", "command", "migration_id", "rows_total", "source_schema_version",
                                    "source_snapshot_id", "started_at", "tables", "verified_at"}));
  std::string compact = testing::compactOf(report);
  EXPECT_EQ(db_->scalar("SELECT report FROM migration_control"), compact);
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  std::string manifest = toCompactJson(artifactManifest("art"));
  std::filesystem::current_path(cwd);
  EXPECT_EQ(compact.rfind("{\"artifacts\":" + manifest + ",\"command\":\"migrate\"", 0), 0u) << compact;
  EXPECT_EQ(report.back(), '\n');
}

// The report cannot be written: the migration stays recorded as finished.
TEST_F(MigrateRun, ReportFileFailure) {
  std::string out = dir_.file("taken");
  std::filesystem::create_directory(out);
  ProcessResult r = migrate("m1", {"--out", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Found before the run: nothing is written to the target.
  EXPECT_EQ(r.err, "ferrowain: 报告输出位置不可用，未写入任何内容：open " + out + ": Is a directory\n");
  EXPECT_EQ(db_->scalar("SELECT to_regclass('migration_control') IS NULL"), "t");
}

TEST_F(MigrateRun, MissingArtifactDirectoryFailsAfterTheTables) {
  std::string missing = dir_.file("no-art");
  ProcessResult r = migrate("m1", {"--artifacts", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("ferrowain: artifacts " + missing + ": ", 0), 0u) << r.err;
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM migration_table_state"), "39");
  EXPECT_EQ(db_->scalar("SELECT (finished_at IS NULL) || '|' || (report IS NULL) FROM migration_control"),
            "true|true");
}

TEST_F(MigrateRun, SourceWithoutSomeTables) {
  sqliteExec("DROP TABLE hitl_cards; DROP TABLE plugin_activation; DROP TABLE todos;");
  ProcessResult r = migrate();
  ASSERT_EQ(r.status, 0) << r.err;
  Names want;
  for (const std::string& t : copyOrder())
    if (t != "hitl_cards" && t != "plugin_activation" && t != "todos") want.push_back(t);
  EXPECT_EQ(tablesOf(entriesOf(testing::compactOf(r.out))), want);
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM migration_table_state WHERE table_name IN "
                        "('hitl_cards', 'plugin_activation', 'todos')"),
            "0");
}

TEST_F(MigrateRun, SourceWithNoKnownTable) {
  std::string empty = dir_.file("bare.db");
  {
    auto db = sql::SqliteDb::open(empty, sql::SqliteDb::Mode::Create);
    db.exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL);"
            "INSERT INTO schema_migrations VALUES (3, 'x', 't');");
  }
  ProcessResult r = runFerrowain({"migrate", "--source", empty, "--target", db_->dsn(), "--migration-id", "m1"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string compact = testing::compactOf(r.out);
  std::regex shape(R"re(^\{"command":"migrate","migration_id":"m1","rows_total":0,"source_schema_version":3,)re"
                   R"re("source_snapshot_id":"[0-9a-f]{64}","started_at":"[^"]+","tables":null,"verified_at":"[^"]+"\}$)re");
  EXPECT_TRUE(std::regex_match(compact, shape)) << compact;
  EXPECT_EQ(db_->scalar("SELECT finished_at IS NOT NULL FROM migration_control"), "t");
}

TEST_F(MigrateRun, SourceOfAnOlderShape) {
  sqliteExec("ALTER TABLE knowledge_vectors DROP COLUMN model");
  ProcessResult r = migrate();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ferrowain: table knowledge_vectors: no such column: model\n");
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM migration_table_state"), "14");
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM knowledge_vectors"), "0");
}

TEST_F(MigrateRun, VectorColumnAddedByHandIsLeftOut) {
  prepareTarget();
  db_->exec("ALTER TABLE knowledge_vectors ADD COLUMN IF NOT EXISTS vec_pg REAL[]");
  ProcessResult r = migrate();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM knowledge_vectors WHERE vec_pg IS NULL"),
            std::to_string(sqliteCount("knowledge_vectors")));
}

// SQLite flag columns may hold any integer or a NULL; the target's booleans
// get true only for a non-zero integer (all 64 bits of it), and the tables
// still verify.
TEST_F(MigrateRun, BooleanFlagsOfAnyInteger) {
  auto src = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::Create);
  Names ids;
  {
    auto st = src.prepare("SELECT id FROM conversations ORDER BY id LIMIT 4");
    while (st.step()) ids.push_back(std::string(st.columnText(0)));
  }
  ASSERT_EQ(ids.size(), 4u);
  src.exec("UPDATE conversations SET pinned=0 WHERE id='" + ids[0] + "';"
           "UPDATE conversations SET pinned=1 WHERE id='" + ids[1] + "';"
           "UPDATE conversations SET pinned=2 WHERE id='" + ids[2] + "';"
           "UPDATE conversations SET pinned=4294967296 WHERE id='" + ids[3] + "';"
           "UPDATE users SET is_admin=-5 WHERE rowid=(SELECT MIN(rowid) FROM users);");
  src.close();
  ProcessResult r = migrate();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(db_->rows("SELECT pinned FROM conversations WHERE id IN ('" + ids[0] + "','" + ids[1] + "','" + ids[2] +
                      "','" + ids[3] + "') ORDER BY id COLLATE \"C\""),
            (Names{"f", "t", "t", "t"}));
}

// A value the target column could never give back (here a text in a boolean
// flag) fails its table, naming column and key, before any of its rows is
// committed; the table is not marked done, and the run stops there.
TEST_F(MigrateRun, ValueTheTargetCannotHoldStopsItsTable) {
  std::string id;
  {
    auto src = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::Create);
    auto st = src.prepare("SELECT id FROM conversations ORDER BY id LIMIT 1");
    ASSERT_TRUE(st.step());
    id = std::string(st.columnText(0));
  }
  sqliteExec("UPDATE conversations SET archived='yes' WHERE id='" + id + "'");
  ProcessResult r = migrate();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Found in the snapshot before anything is written.
  EXPECT_EQ(r.err, "ferrowain: 快照中有目标会拒绝的行：表 conversations 列 archived（boolean），键 id=\"" + id +
                       "\"：TEXT 值不是整数（共 1 行；ferrowain plan 逐行列出）\n");
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM pg_tables WHERE schemaname='public'"), "0");
}

// A blob of valid UTF-8 in a text column and a text in a blob column go in as
// the target holds them; both sides fingerprint them so, the run verifies,
// and a second run confirms the tables from the source alone.
TEST_F(MigrateRun, ValuesOfAnotherStorageClassCopyAsTheTargetHoldsThem) {
  sqliteExec("UPDATE todos SET payload = CAST(payload AS BLOB) WHERE rowid IN (SELECT rowid FROM todos LIMIT 3);"
             "UPDATE knowledge_vectors SET vec = '\\x41 as text' WHERE rowid = (SELECT MIN(rowid) FROM knowledge_vectors);");
  int64_t blobs;
  {
    auto src = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::ReadOnlyQueries);
    blobs = src.queryInt("SELECT count(*) FROM todos WHERE typeof(payload) = 'blob'");
  }
  ASSERT_GE(blobs, 1);
  ProcessResult r = migrate();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM knowledge_vectors WHERE vec = convert_to('\\x41 as text', 'UTF8')"), "1");
  ProcessResult again = migrate();
  ASSERT_EQ(again.status, 0) << again.err;
  for (const Entry& e : entriesOf(testing::compactOf(again.out))) EXPECT_EQ(e.state, "done(idempotent)") << e.table;
  EXPECT_EQ(entriesOf(testing::compactOf(again.out)).size(), 39u);
}

// Values at the edges of the column types: infinities and an empty blob copy
// and verify; an integer outside the target's 32-bit column fails its table
// with the server's message, never truncated.
TEST_F(MigrateRun, ValuesAtTheEdges) {
  sqliteExec("UPDATE memory_entries SET confidence=9e999 WHERE rowid=(SELECT MIN(rowid) FROM memory_entries);"
             "UPDATE memory_entries SET confidence=-9e999 WHERE rowid=(SELECT MAX(rowid) FROM memory_entries);"
             "UPDATE knowledge_vectors SET vec=x'' WHERE rowid=(SELECT MIN(rowid) FROM knowledge_vectors);");
  ProcessResult r = migrate();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(db_->rows("SELECT confidence FROM memory_entries WHERE confidence IN ('Infinity', '-Infinity') "
                      "ORDER BY confidence"),
            (Names{"-Infinity", "Infinity"}));
  int64_t empty;
  {
    auto src = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::ReadOnlyQueries);
    empty = src.queryInt("SELECT count(*) FROM knowledge_vectors WHERE typeof(vec)='blob' AND length(vec)=0");
  }
  EXPECT_GE(empty, 1);
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM knowledge_vectors WHERE vec = ''::bytea"), std::to_string(empty));

  db_ = std::make_unique<ScratchDatabase>();
  sqliteExec("UPDATE plugin_schema SET version=3000000000, plugin_id='p-wide' WHERE rowid=(SELECT MIN(rowid) FROM plugin_schema)");
  ProcessResult wide = runFerrowain(migrateArgs("m2"));
  EXPECT_EQ(wide.status, 1);
  EXPECT_EQ(wide.out, "");
  // Found before anything is written, never truncated.
  EXPECT_EQ(wide.err, "ferrowain: 快照中有目标会拒绝的行：表 plugin_schema 列 version（integer），键 plugin_id=\"p-wide\"："
                      "INTEGER 值超出该列类型的范围（共 1 行；ferrowain plan 逐行列出）\n");
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM pg_tables WHERE schemaname='public'"), "0");
}

// A target whose text keys sort by a language collation: the rows are read in
// byte order on both sides, so equal tables verify.
TEST_F(MigrateRun, LanguageCollationTarget) {
  db_ = std::make_unique<ScratchDatabase>("LOCALE_PROVIDER icu ICU_LOCALE 'en-US' LOCALE 'C.UTF-8'");
  sqliteExec("INSERT INTO plugin_schema VALUES ('kqb', 1, 't'), ('kq_c', 1, 't'), ('kqB', 1, 't'), ('kq-b', 1, 't');"
             "INSERT INTO settings VALUES ('Zed', 'b', '{}'), ('zed', 'B', '{}'), ('zed', 'a', '{}');");
  ProcessResult r = migrate();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(db_->rows("SELECT plugin_id FROM plugin_schema WHERE plugin_id LIKE 'kq%' ORDER BY plugin_id"),
            db_->rows("SELECT plugin_id FROM plugin_schema WHERE plugin_id LIKE 'kq%' ORDER BY plugin_id COLLATE \"C\""));
}

// A row that the target changes on its way in: the copy counts right, the
// final verification catches it.
TEST_F(MigrateRun, VerificationMismatch) {
  prepareTarget();
  db_->exec("CREATE FUNCTION bend() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "NEW.payload := NEW.payload || ' '; RETURN NEW; END $$;"
            "CREATE TRIGGER bend BEFORE INSERT ON todos FOR EACH ROW EXECUTE FUNCTION bend()");
  ProcessResult r = migrate();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::string n = std::to_string(sqliteCount("todos"));
  std::string stored = db_->scalar("SELECT checksum FROM migration_table_state WHERE table_name='todos'");
  auto pool = sql::PgPool(db_->dsn(), sql::PoolLimits{4, 2, std::chrono::seconds(60), std::chrono::seconds(0)});
  std::string now = target::targetScan(pool, target::readTargetTable(pool, "todos")).checksum;
  pool.close();
  EXPECT_EQ(r.err, "ferrowain: 表 todos 校验不符：count " + n + "/" + n + " checksum " + now.substr(0, 12) + "…/" +
                       stored.substr(0, 12) + "…\n");
  EXPECT_EQ(db_->scalar("SELECT finished_at IS NULL FROM migration_control"), "t");
}

TEST_F(MigrateRun, UnknownOwner) {
  auto src = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::Create);
  std::string owner;
  {
    auto st = src.prepare("SELECT owner FROM projects WHERE owner NOT IN ('', 'local') ORDER BY owner LIMIT 1");
    ASSERT_TRUE(st.step()) << "the sample has no owned project";
    owner = std::string(st.columnText(0));
  }
  src.exec("DELETE FROM users WHERE owner='" + owner + "'");
  src.close();
  ProcessResult r = migrate();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ferrowain: 表 projects 引用未知 owner（users 无此行）：[" + owner +
                       "]——先在目标补建用户或修正归属，再迁移\n");
  // Refused on the source alone, before the target got a table, an extension
  // or a control row: the operator fixes the live database and takes a new
  // snapshot, and the same target is still good for it.
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace "
                        "WHERE n.nspname='public'"),
            "0");
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM pg_extension WHERE extname='pg_trgm'"), "0");
  EXPECT_FALSE(testing::fileExists(dir_.file("migrate-artifacts")));
  auto fix = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::Create);
  fix.exec("INSERT INTO users (id, owner, name, created_at) VALUES ('u-restored', '" + owner +
           "', 'restored', '2026-01-01T00:00:00Z')");
  fix.close();
  ProcessResult again = migrate();
  EXPECT_EQ(again.status, 0) << again.err;
}

// The check after the copy still guards a target changed in between: a user
// removed from the target after users was copied.
TEST_F(MigrateRun, OwnerRemovedFromTheTargetAfterItsCopyStillStopsTheRun) {
  ProcessResult first = migrate();
  ASSERT_EQ(first.status, 0) << first.err;
  std::string owner = db_->scalar("SELECT owner FROM projects WHERE owner NOT IN ('', 'local') ORDER BY owner LIMIT 1");
  db_->exec("DELETE FROM users WHERE owner='" + owner + "'");
  ProcessResult r = migrate();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("ferrowain: 表 projects 引用未知 owner（users 无此行）：[", 0), 0u) << r.err;
}

}  // namespace
}  // namespace ferrowain

namespace ferrowain {
namespace {

// A snapshot is read in one read transaction from start to finish: a
// writer beside the run cannot commit to it. A file changed under the run
// all the same (here by a plain write) fails the run before the finish is
// recorded. The run is held at a table of the target that the test locks.
TEST_F(MigrateRun, SnapshotChangedDuringTheRunIsNotRecordedAsFinished) {
  ASSERT_EQ(migrate().status, 0);
  std::string finished = db_->scalar("SELECT finished_at FROM migration_control");
  std::string before = snapID();

  PGconn* holder = PQconnectdb(db_->dsn().c_str());
  std::unique_ptr<PGconn, void (*)(PGconn*)> own(holder, PQfinish);
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN; LOCK TABLE plugin_activation IN ACCESS EXCLUSIVE MODE"));
  Background run = migrateInBackground("changed");
  bool waiting = false;
  for (int i = 0; i < 6000 && run.running() && !waiting; ++i) {
    waiting = db_->scalar("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                          "WHERE NOT l.granted AND c.relname = 'plugin_activation'") != "0";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(waiting) << "the run never reached plugin_activation";

  // The run's read lock keeps a writer from committing.
  {
    auto writer = sql::SqliteDb::open(snap_, sql::SqliteDb::Mode::Create);
    writer.exec("BEGIN IMMEDIATE; DELETE FROM plugin_activation;");
    try {
      writer.exec("COMMIT");
      ADD_FAILURE() << "a writer committed under the run";
    } catch (const Error& e) {
      EXPECT_EQ(e.sqlitePrimaryCode(), SQLITE_BUSY) << e.what();
    }
    writer.exec("ROLLBACK");
  }
  EXPECT_EQ(snapID(), before);
  {
    int fd = ::open(snap_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  PQclear(PQexec(holder, "COMMIT"));
  ProcessResult r = run.wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, cat("ferrowain: 快照在运行期间被改动，完成未记录：sha256 由 ", digestPrefix(before), " 变为 ",
                       digestPrefix(snapID()), "\n"));
  // Not finished by this run: the first run's finish, or none at all.
  std::string now = db_->scalar("SELECT COALESCE(finished_at, '<null>') FROM migration_control");
  EXPECT_TRUE(now == finished || now == "<null>") << now;
}

// A difference the final verification finds is reported as the snapshot's
// change when the file changed under the run, whatever else changed: the
// file is hashed before the difference is named. With the file unchanged the
// difference stays the verification's line. The run is held at a table of
// the target that the test locks while it changes the file.
TEST_F(MigrateRun, ADifferenceBesideAChangedSnapshotIsNamedAsTheChange) {
  struct Case {
    const char* name;
    bool changeSnapshot;
    const char* wantStart;
  } cases[] = {
      {"snapshot changed", true, "ferrowain: 快照在运行期间被改动，完成未记录：sha256 由 "},
      {"snapshot as it was", false, "ferrowain: 表 projects 校验不符：count "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_ = std::make_unique<ScratchDatabase>();
    useSample(1, 7);
    ASSERT_EQ(migrate().status, 0);
    // Changed now: the resumed run confirms projects against the snapshot
    // alone, and its verification then finds the row.
    db_->exec("UPDATE projects SET name = name || ' (changed)' WHERE id = (SELECT min(id) FROM projects)");
    PGconn* holder = PQconnectdb(db_->dsn().c_str());
    std::unique_ptr<PGconn, void (*)(PGconn*)> own(holder, PQfinish);
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
    PQclear(PQexec(holder, "BEGIN; LOCK TABLE plugin_activation IN ACCESS EXCLUSIVE MODE"));
    Background run = migrateInBackground(c.name);
    bool waiting = false;
    for (int i = 0; i < 6000 && run.running() && !waiting; ++i) {
      waiting = db_->scalar("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                            "WHERE NOT l.granted AND c.relname = 'plugin_activation'") != "0";
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(waiting) << "the run never reached plugin_activation";
    if (c.changeSnapshot) {
      int fd = ::open(snap_.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
    }
    PQclear(PQexec(holder, "COMMIT"));
    ProcessResult r = run.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.wantStart, 0), 0u) << r.err;
    EXPECT_EQ(db_->scalar("SELECT COALESCE(finished_at, '<null>') FROM migration_control"), "<null>");
  }
}

}  // namespace
}  // namespace ferrowain
