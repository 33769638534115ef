// A target that allows fewer connections than a run holds at once (the
// server's max_connections, a role's CONNECTION LIMIT) is refused before
// anything is written, by migrate and plan alike, with one line naming
// --jobs and the number; one that allows exactly that many runs to the end.
// On a server of the test's own with a low max_connections.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/error.h"
#include "faults/fault_kit.h"
#include "faults/own_server.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using faults::Outcome;

constexpr int kMaxConnections = 12;  // three of them kept for superusers

class ConnectionLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!faults::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
    server_ = std::make_unique<faults::OwnServer>();
    if (!server_->ok()) GTEST_SKIP() << "no server of the test's own: " << server_->startError();
    server_->stop("fast");
    server_->start(cat("-c max_connections=", kMaxConnections));
    snap_ = dir_.file("snap.db");
    faults::buildSample(snap_);
  }

  // A database of its own owned by an ordinary role with that connection
  // limit (-1: none), and the DSN the role connects with.
  std::string ownedDatabase(const std::string& name, int limit) {
    faults::Probe p(server_->localDsn());
    p.exec(cat("CREATE ROLE ", name, " LOGIN CONNECTION LIMIT ", limit));
    p.exec(cat("CREATE DATABASE ", name, " OWNER ", name));
    return server_->dsnFor(name) + " user=" + name;
  }
  std::string superDatabase(const std::string& name) {
    faults::Probe(server_->localDsn()).exec("CREATE DATABASE " + name);
    return server_->dsnFor(name);
  }

  // A closed session's server process ends a moment after its client left,
  // and counts against the limits until then.
  void waitForNoSessions() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      faults::Probe p(server_->localDsn());
      if (p.scalar("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' "
                   "AND pid <> pg_backend_pid()") == "0")
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "sessions of earlier runs did not end";
  }

  // The run's source in a directory of its own, where migrate would make
  // its artifact directory.
  Outcome run(const std::string& command, const std::string& dsn, int jobs, const std::string& name) {
    waitForNoSessions();
    std::string at = dir_.file(name);
    std::filesystem::create_directories(at);
    std::filesystem::copy_file(snap_, at + "/snap.db", std::filesystem::copy_options::skip_existing);
    std::vector<std::string> argv = {FERROWAIN_BIN,    command,  "--source", at + "/snap.db",     "--target", dsn,
                                     "--migration-id", "limits", "--jobs",   std::to_string(jobs)};
    if (command == "migrate") argv.insert(argv.end(), {"--out", at + "/report.json"});
    return testing::runProcess(argv, at);
  }

  std::string tablesOf(const std::string& db) {
    return faults::Probe(server_->localDsn(db))
        .scalar("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                "WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p')");
  }

  std::unique_ptr<faults::OwnServer> server_;
  testing::TempDir dir_;
  std::string snap_;
};

std::string shortLine(int jobs, int needed) {
  return cat("ferrowain: 目标库连接数不足：--jobs ", jobs, " 需要 ", needed, " 个连接，只开到 ");
}

TEST_F(ConnectionLimits, TooFewAreRefusedBeforeWritingEnoughRunToTheEnd) {
  struct Case {
    const char* what;
    int roleLimit;  // 0: the superuser, else an ordinary role with that CONNECTION LIMIT
    int jobs, needed;
    bool fits;
  };
  const Case cases[] = {
      {"superuser, --jobs 8 over max_connections", 0, 8, 18, false},
      {"superuser, --jobs 4 fits", 0, 4, 10, true},
      {"ordinary role, reserved slots kept", -1, 5, 12, false},
      {"ordinary role, --jobs 3 fits beside them", -1, 3, 8, true},
      {"CONNECTION LIMIT 3, --jobs 2", 3, 2, 6, false},
      {"CONNECTION LIMIT 3, --jobs 1", 3, 1, 3, true},
      {"CONNECTION LIMIT 5, --jobs 2", 5, 2, 6, false},
      {"CONNECTION LIMIT 6, --jobs 2", 6, 2, 6, true},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = cat("lim", ++k);
    std::string dsn = c.roleLimit == 0 ? superDatabase(name) : ownedDatabase(name, c.roleLimit);

    Outcome plan = run("plan", dsn, c.jobs, name);
    Outcome migrate = run("migrate", dsn, c.jobs, name);
    if (c.fits) {
      EXPECT_EQ(plan.status, 0) << plan.err;
      EXPECT_NE(plan.out.find(cat("连接：--jobs ", c.jobs, " 需要 ", c.needed, " 个目标库连接")), std::string::npos)
          << plan.out;
      EXPECT_EQ(migrate.status, 0) << migrate.err;
      EXPECT_EQ(faults::Probe(server_->localDsn(name))
                    .scalar("SELECT count(*) FROM migration_control WHERE verified_at IS NOT NULL"),
                "1");
      continue;
    }
    for (const Outcome* o : {&plan, &migrate}) {
      EXPECT_EQ(o->status, 1) << o->err;
      EXPECT_EQ(o->out, "");
      EXPECT_EQ(faults::lineCount(o->err), 1) << o->err;
      EXPECT_EQ(o->err.rfind(shortLine(c.jobs, c.needed), 0), 0u) << o->err;
    }
    EXPECT_EQ(plan.err, migrate.err);
    // Nothing written: no table, no artifact directory.
    EXPECT_EQ(tablesOf(name), "0");
    EXPECT_FALSE(faults::fileExists(dir_.file(name + "/migrate-artifacts")));
    EXPECT_FALSE(faults::fileExists(dir_.file(name + "/report.json")));
  }
}

}  // namespace
}  // namespace ferrowain
