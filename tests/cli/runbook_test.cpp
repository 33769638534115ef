// The README's runbook, run as written, under the role it is written for: a
// role that owns its database and nothing more, logging in with a password
// from ~/.pgpass on a server of the test's own that asks for one over TCP.
// The superuser's part goes through the server's local socket, as `sudo -u
// postgres` would. Each command is taken here as the README writes it (the
// test checks that the README still holds it), then pointed at the test's
// directory and server: /srv/... under a temporary directory, db.example:5432
// to the server's address and port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "faults/own_server.h"
#include "support/catalogue.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::ProcessResult;
using testing::TempDir;

std::string readme() {
  std::string here = __FILE__;
  std::ifstream in(here.substr(0, here.rfind("/tests/")) + "/README.md");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The commands as the README writes them.
const std::string kCreateRole = "sudo -u postgres createuser --pwprompt velmoria";
const std::string kCreateDatabase = "sudo -u postgres createdb -O velmoria -E UTF8 -T template0 velmoria";
const std::string kInventoryLive =
    "ferrowain inventory --source /srv/velmoria/app.db --artifacts /srv/velmoria/artifacts --out before.json";
const std::string kBackup = "ferrowain backup --source /srv/velmoria/app.db --out /srv/backup/snap-2026-12-20.db";
const std::string kInventorySnapshot = "ferrowain inventory --source /srv/backup/snap-2026-12-20.db --out snapshot.json";
const std::string kPgpass = "(umask 077 && echo 'db.example:5432:*:velmoria:SECRET' >> ~/.pgpass)";
const std::string kPlan =
    "ferrowain plan --source /srv/backup/snap-2026-12-20.db --target 'host=db.example dbname=velmoria "
    "user=velmoria' --migration-id prod-2026-12 --out plan.json";
const std::string kMigrate =
    "ferrowain migrate --source /srv/backup/snap-2026-12-20.db --target 'host=db.example dbname=velmoria "
    "user=velmoria' --migration-id prod-2026-12 --out migrate.json";
const std::string kCreateReader = "sudo -u postgres createuser --pwprompt velmoria_ro";
const std::string kGrantReading =
    "psql 'host=db.example dbname=velmoria user=velmoria' -v ON_ERROR_STOP=1 \\\n"
    "     -c 'GRANT USAGE ON SCHEMA public TO velmoria_ro' \\\n"
    "     -c 'GRANT SELECT ON ALL TABLES IN SCHEMA public TO velmoria_ro' \\\n"
    "     -c 'GRANT SELECT ON ALL SEQUENCES IN SCHEMA public TO velmoria_ro'";
const std::string kPgpassReader = "(umask 077 && echo 'db.example:5432:velmoria:velmoria_ro:SECRET_RO' >> ~/.pgpass)";
const std::string kVerify =
    "ferrowain verify --source /srv/backup/snap-2026-12-20.db --target 'host=db.example dbname=velmoria "
    "user=velmoria_ro' --out verify.json";
const std::string kPlanRows =
    "ferrowain plan --source /srv/backup/snap-2026-12-20.db --target 'host=db.example dbname=velmoria "
    "user=velmoria' --limit 1000";
// Starting again.
const std::string kFixRow =
    "sqlite3 /srv/velmoria/app.db \"DELETE FROM messages WHERE conversation_id NOT IN (SELECT id FROM "
    "conversations)\"";
const std::string kFixOwner = "sqlite3 /srv/velmoria/app.db \"UPDATE projects SET owner='chen.wei' WHERE owner='ghost'\"";
const std::string kBackupAgain = "ferrowain backup --source /srv/velmoria/app.db --out /srv/backup/snap-2026-12-21.db";
const std::string kRecreateSchema =
    "psql 'host=db.example dbname=velmoria user=velmoria' -v ON_ERROR_STOP=1 -1 \\\n"
    "     -c 'DROP SCHEMA public CASCADE' \\\n"
    "     -c 'CREATE SCHEMA public'";
const std::string kMigrateAgain =
    "ferrowain migrate --source /srv/backup/snap-2026-12-21.db --target 'host=db.example dbname=velmoria "
    "user=velmoria' --migration-id prod-2026-12 --out migrate.json";

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

class Runbook : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.ok()) GTEST_SKIP() << "no server of our own: " << server_.startError();
    server_.requirePassword("superuser-secret");
    std::filesystem::create_directories(t_.file("srv/velmoria/artifacts/c1"));
    std::filesystem::create_directories(t_.file("srv/backup"));
    std::filesystem::create_directories(t_.file("home"));
    testing::writeFile(t_.file("srv/velmoria/artifacts/c1/tides.csv"), "time,height\n14:05,4.2\n");
    testing::buildSample(t_.file("srv/velmoria/app.db"));
  }

  // A command of the README, where it is, aimed at the test's tree and server.
  std::string aimed(const std::string& command) {
    EXPECT_NE(readme().find(command), std::string::npos) << "the README no longer says:\n" << command;
    std::string c = replaced(command, "/srv/", t_.file("srv") + "/");
    c = replaced(c, "host=db.example", "host=127.0.0.1 port=" + server_.port());
    return replaced(c, "db.example:5432:", "127.0.0.1:" + server_.port() + ":");
  }
  std::vector<std::string> shell(const std::string& command, const std::string& home) {
    std::string bin = FERROWAIN_BIN;
    return {"/usr/bin/env", "-u", "PGPASSWORD", "-u", "PGPASSFILE", "-u", "PGUSER", "-u", "PGHOST", "-u", "PGPORT",
            "-u", "PGDATABASE", "-u", "PGSERVICE", "HOME=" + home,
            "PATH=" + bin.substr(0, bin.rfind('/')) + ":/usr/bin:/bin", "/bin/sh", "-c", command};
  }
  // As the operator: the role's side, with the test's home for ~/.pgpass.
  ProcessResult run(const std::string& command) {
    return testing::runProcess(shell(aimed(command), t_.file("home")), t_.path());
  }
  // As the superuser on the database server: `sudo -u postgres` stands for
  // the server's local socket, where the superuser is trusted.
  ProcessResult superuser(const std::string& command) {
    std::string c = replaced(aimed(command), "sudo -u postgres ", "");
    return testing::runProcess({"/usr/bin/env", "PGHOST=" + server_.localDir(), "PGPORT=" + server_.port(),
                                "PGUSER=postgres", "/bin/sh", "-c", c},
                               t_.path());
  }
  // createuser --pwprompt asks twice on the terminal; the password is typed.
  void superuserWithPassword(const std::string& command, const std::string& password) {
    std::string c = replaced(aimed(command), "sudo -u postgres ", "");
    int typed = 0;
    testing::PtyOptions o;
    o.cwd = t_.path();
    o.cooked = true;
    o.timeoutSeconds = 60;
    o.env = {{"PGHOST", server_.localDir()}, {"PGPORT", server_.port()}, {"PGUSER", "postgres"}};
    o.watcher = [&](const std::string& screen, const testing::PtyControl& pty) {
      std::size_t prompts = 0;
      for (std::size_t at = screen.find(": "); at != std::string::npos; at = screen.find(": ", at + 1)) ++prompts;
      if (static_cast<int>(prompts) > typed && typed < 2 && screen.size() >= 2 &&
          screen.compare(screen.size() - 2, 2, ": ") == 0) {
        ++typed;
        pty.type(password + "\n");
      }
    };
    auto r = testing::runUnderPty({"/bin/sh", "-c", c}, o);
    ASSERT_EQ(r.status, 0) << r.screen;
    ASSERT_EQ(typed, 2) << r.screen;
  }
  // What the superuser sees in the target.
  std::string asSuperuser(const std::string& sql) {
    faults::Probe p(server_.localDsn("velmoria"));
    auto rows = p.rows(sql);
    return rows.empty() || !rows[0][0] ? "<null>" : *rows[0][0];
  }
  // The superuser's part of the runbook (step 0), and the operator's
  // password file (step 3).
  void prepareTheTarget() {
    superuserWithPassword(kCreateRole, "SECRET");
    auto db = superuser(kCreateDatabase);
    ASSERT_EQ(db.status, 0) << db.err;
    auto pgpass = run(kPgpass);
    ASSERT_EQ(pgpass.status, 0) << pgpass.err;
    EXPECT_EQ(std::filesystem::status(t_.file("home/.pgpass")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // The migrate of the runbook ran as the ordinary role and verified.
  void expectMigratedByTheRole() {
    EXPECT_EQ(asSuperuser("SELECT rolsuper::text || rolcreatedb::text || rolcreaterole::text FROM pg_roles "
                          "WHERE rolname = 'velmoria'"),
              "falsefalsefalse");
    EXPECT_EQ(asSuperuser("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tableowner <> 'velmoria'"),
              "0");
    EXPECT_EQ(asSuperuser("SELECT count(*) FROM migration_control WHERE verified_at IS NOT NULL"), "1");
  }

  TempDir t_;
  faults::OwnServer server_;
};

// table -> count, from a report's text: the inventory's table_counts, or the
// source_count of each record of migrate's tables.
std::map<std::string, std::string> inventoryCounts(const std::string& report) {
  std::map<std::string, std::string> counts;
  std::size_t from = report.find("\"table_counts\": {");
  std::string block = report.substr(from, report.find('}', from) - from);
  std::regex entry(R"re("(\w+)": (\d+))re");
  for (std::sregex_iterator it(block.begin(), block.end(), entry), end; it != end; ++it)
    counts[(*it)[1]] = (*it)[2];
  return counts;
}

std::map<std::string, std::string> migratedCounts(const std::string& report) {
  std::map<std::string, std::string> counts;
  std::regex record(R"re("source_count": (\d+),\s*"state": "(done|done\(idempotent\))",\s*"table": "(\w+)")re");
  for (std::sregex_iterator it(report.begin(), report.end(), record), end; it != end; ++it)
    counts[(*it)[3]] = (*it)[1];
  return counts;
}

std::string field(const std::string& report, const std::string& key) {
  std::smatch m;
  std::regex re("\n  \"" + key + "\": \"?([^\",\n]*)");
  return std::regex_search(report, m, re) ? std::string(m[1]) : "";
}

// Steps 0 to 9 as written, from an empty server to a verified target read
// by a role that may only read.
TEST_F(Runbook, TheWholeRunAsTheDatabasesOwner) {
  prepareTheTarget();
  for (const std::string& step : {kInventoryLive, kBackup, kInventorySnapshot}) {
    auto r = run(step);
    ASSERT_EQ(r.status, 0) << step << "\n" << r.err;
  }
  auto planned = run(kPlan);
  ASSERT_EQ(planned.status, 0) << planned.err;
  EXPECT_NE(testing::readFile(t_.file("plan.json")).find("\"decision\": \"start\""), std::string::npos);
  auto migrated = run(kMigrate);
  ASSERT_EQ(migrated.status, 0) << migrated.err;
  EXPECT_EQ(migrated.err, "");
  expectMigratedByTheRole();

  // Step 6: the report against the snapshot's inventory.
  std::string inventory = testing::readFile(t_.file("snapshot.json"));
  std::string report = testing::readFile(t_.file("migrate.json"));
  std::map<std::string, std::string> counts = inventoryCounts(inventory);
  EXPECT_EQ(counts.size(), 39u);
  EXPECT_EQ(migratedCounts(report), counts);
  long long sum = 0;
  for (const auto& [table, n] : counts) sum += std::stoll(n);
  EXPECT_EQ(field(report, "rows_total"), std::to_string(sum));
  EXPECT_EQ(field(report, "source_snapshot_id"), field(inventory, "source_sha256"));
  EXPECT_NE(field(report, "verified_at"), "");

  // Step 9: the role that reads, created where it is used.
  superuserWithPassword(kCreateReader, "SECRET_RO");
  for (const std::string& step : {kGrantReading, kPgpassReader}) {
    auto r = run(step);
    ASSERT_EQ(r.status, 0) << step << "\n" << r.err;
  }
  auto verified = run(kVerify);
  EXPECT_EQ(verified.status, 0) << verified.err;
  std::string verdict = testing::compactOf(testing::readFile(t_.file("verify.json")));
  EXPECT_NE(verdict.find("\"equal\":true,\"sequences_behind\":0,\"sequences_unchecked\":0"), std::string::npos)
      << verdict;
  // It may read, never write.
  faults::Probe reader("host=127.0.0.1 port=" + server_.port() +
                       " dbname=velmoria user=velmoria_ro password=SECRET_RO");
  EXPECT_THROW(reader.rows("DELETE FROM users"), std::runtime_error);
}

// The password is real: without ~/.pgpass the role cannot log in, and
// nothing is written.
TEST_F(Runbook, WithoutThePasswordFileNothingStarts) {
  superuserWithPassword(kCreateRole, "SECRET");
  ASSERT_EQ(superuser(kCreateDatabase).status, 0);
  ASSERT_EQ(run(kBackup).status, 0);
  auto refused = run(kMigrate);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("password"), std::string::npos) << refused.err;
  EXPECT_EQ(asSuperuser("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                        "WHERE n.nspname = 'public'"),
            "0");
}

// A row the target would refuse is found on the snapshot before anything is
// written: plan lists it with its key, the fix goes into the live file, and
// the new snapshot goes onto the same target, still empty.
TEST_F(Runbook, ARowTheTargetWouldRefuse) {
  prepareTheTarget();
  // A message whose conversation is gone: SQLite kept it, the target's
  // foreign key would refuse it.
  auto planted = testing::runProcess({"/usr/bin/sqlite3", t_.file("srv/velmoria/app.db"),
                                      "INSERT INTO messages (id, conversation_id, role, parts, seq, created_at) "
                                      "VALUES ('m-orphan', 'c-gone', 'user', '[]', 1, '2026-12-01T00:00:00Z')"});
  ASSERT_EQ(planted.status, 0) << planted.err;
  ASSERT_EQ(run(kBackup).status, 0);
  auto failed = run(kMigrate);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "ferrowain: 快照中有目标会拒绝的行：表 messages 外键 messages_conversation_id_fkey（conversation_id → "
            "conversations(id)），键 id=\"m-orphan\"：conversation_id=\"c-gone\" 在 conversations 中没有对应行（共 1 行；"
            "ferrowain plan 逐行列出）\n");
  // Running the same command again meets the same row; plan lists every one.
  EXPECT_EQ(run(kMigrate).err, failed.err);
  auto listed = run(kPlanRows);
  EXPECT_EQ(listed.status, 1);
  EXPECT_NE(listed.out.find("    键 id=\"m-orphan\"：conversation_id=\"c-gone\" 在 conversations 中没有对应行\n"),
            std::string::npos)
      << listed.out;
  EXPECT_EQ(asSuperuser("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");

  ASSERT_EQ(run(kFixRow).status, 0);
  ASSERT_EQ(run(kBackupAgain).status, 0);
  auto done = run(kMigrateAgain);
  ASSERT_EQ(done.status, 0) << done.err;
  expectMigratedByTheRole();
  EXPECT_EQ(asSuperuser("SELECT COUNT(*) FROM messages WHERE id = 'm-orphan'"), "0");
}

// An owner missing from users is found on the snapshot before anything is
// written, so the target is still empty: the new snapshot after the fix goes
// onto it as it is.
TEST_F(Runbook, AnOwnerMissingFromUsers) {
  prepareTheTarget();
  auto planted = testing::runProcess({"/usr/bin/sqlite3", t_.file("srv/velmoria/app.db"),
                                      "UPDATE projects SET owner='ghost' WHERE rowid=(SELECT MIN(rowid) FROM projects)"});
  ASSERT_EQ(planted.status, 0) << planted.err;
  ASSERT_EQ(run(kBackup).status, 0);
  auto failed = run(kMigrate);
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("引用未知 owner（users 无此行）：[ghost]"), std::string::npos) << failed.err;
  EXPECT_EQ(asSuperuser("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                        "WHERE n.nspname = 'public'"),
            "0");
  ASSERT_EQ(run(kFixOwner).status, 0);
  ASSERT_EQ(run(kBackupAgain).status, 0);
  auto done = run(kMigrateAgain);
  ASSERT_EQ(done.status, 0) << done.err;
  expectMigratedByTheRole();
}

// Recreating the schema is one transaction: when the second half cannot be
// done, the first is not either, and the target keeps what it had.
TEST_F(Runbook, RecreatingTheSchemaDropsNothingWhenItCannotRecreate) {
  prepareTheTarget();
  ASSERT_EQ(run(kBackup).status, 0);
  ASSERT_EQ(run(kMigrate).status, 0);
  // The owner may no longer create schemas in its database.
  faults::Probe su(server_.localDsn("velmoria"));
  su.rows("REVOKE CREATE ON DATABASE velmoria FROM velmoria");
  su.rows("ALTER DATABASE velmoria OWNER TO postgres");
  su.rows("ALTER SCHEMA public OWNER TO velmoria");
  auto failed = run(kRecreateSchema);
  EXPECT_NE(failed.status, 0);
  EXPECT_EQ(asSuperuser("SELECT count(*) FROM migration_control WHERE verified_at IS NOT NULL"), "1");
}

}  // namespace
}  // namespace ferrowain
