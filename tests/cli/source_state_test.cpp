// Sources in the states a live backend leaves them in: a writer killed in
// the middle of a transaction (a hot journal), a writer still at work on a
// WAL database, and a WAL database closed cleanly. inventory reads what it
// can without changing a byte of the database file, its journal or its
// log; migrate takes only a frozen snapshot. Real files, real processes.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/digest.h"
#include "common/error.h"
#include "common/json.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "unit/source_fixtures.h"

namespace ferrowain {
namespace {

using testing::namesIn;
using testing::runGuarded;
using testing::TempDir;

// The bytes of every file in dir, by name.
std::map<std::string, std::string> digestsIn(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& n : namesIn(dir)) out[n] = fileSHA256(dir + "/" + n).sha256;
  return out;
}

// A child process that runs sql on path, then either dies by SIGKILL on the
// spot (no rollback, no close) or waits, connection open, until stopped.
class WriterProcess {
 public:
  WriterProcess(const std::string& path, const std::string& sql, bool dieAfter) {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      try {
        sql::SqliteDb db = sql::SqliteDb::open(path, sql::SqliteDb::Mode::Create);
        db.exec(sql);
        if (dieAfter) ::kill(::getpid(), SIGKILL);
        (void)!::write(ready[1], "r", 1);
        char c;
        (void)!::read(stop[0], &c, 1);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "writer: %s\n", e.what());
        ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char c;
    if (!dieAfter && ::read(ready[0], &c, 1) != 1) throw std::runtime_error("writer failed");
    ::close(ready[0]);
    if (dieAfter) finish();
  }
  ~WriterProcess() { finish(); }
  int finish() {
    if (pid_ > 0) {
      ::close(stop_);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = 0;
    }
    return status_;
  }

 private:
  pid_t pid_ = 0;
  int stop_ = -1, status_ = -1;
};

// Enough rows that a transaction rewriting them spills pages into the file.
void makeBusySource(const std::string& path) {
  testing::makeSourceDb(path, {"users", "projects"});
  testing::execOn(path,
                  "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3000) "
                  "INSERT INTO projects(body) SELECT printf('%0500d', x) FROM n");
}

// What a migrate run says before it goes near the (unreachable) target.
std::vector<std::string> migrateArgs(const std::string& source) {
  return {"migrate", "--source", source, "--target", "host=127.0.0.1 port=1 connect_timeout=2", "--migration-id", "m1"};
}

TEST(SourceState, HotJournalIsReportedAndNeverRolledBack) {
  TempDir t;
  std::string db = t.file("live.db");
  makeBusySource(db);
  // A small cache makes the writer spill changed pages into the database
  // file before it commits: only the journal can undo them now.
  WriterProcess crash(db,
                      "PRAGMA cache_size=5; BEGIN; DELETE FROM projects;"
                      "INSERT INTO projects(body) SELECT printf('%0900d', id) FROM users;"
                      "UPDATE users SET body='changed';",
                      /*dieAfter=*/true);
  ASSERT_EQ(crash.finish(), 128 + SIGKILL);
  ASSERT_TRUE(testing::pathExists(db + "-journal"));
  auto before = digestsIn(t.path());

  const std::string err =
      "ferrowain: source live.db: 库有热日志（写入者中断的事务尚未回滚）：须由其所有者恢复，或用 backup 重新生成快照\n";
  for (const auto& args : {std::vector<std::string>{"inventory", "--source", "live.db", "--out", "r.json"},
                           migrateArgs("live.db")}) {
    SCOPED_TRACE(args[0]);
    auto r = runGuarded(args, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(digestsIn(t.path()), before) << "the database, its journal or the directory changed";
  }
}

// The backend keeps its connection open with committed pages in the log:
// inventory counts them, hashes the main file only, and changes neither.
// migrate refuses: the main file alone is not the database.
TEST(SourceState, LiveWalWriterIsInventoriedUnchangedAndRefusedByMigrate) {
  TempDir t;
  std::string db = t.file("live.db");
  makeBusySource(db);
  testing::execOn(db, "PRAGMA journal_mode=WAL");
  WriterProcess writer(db,
                       "PRAGMA wal_autocheckpoint=0; INSERT INTO users(body) VALUES('a'),('b'),('c');"
                       "DELETE FROM projects WHERE id > 1000;",
                       /*dieAfter=*/false);
  ASSERT_GT(fileSHA256(db + "-wal").bytes, 0);
  std::string mainBefore = fileSHA256(db).sha256;
  auto before = digestsIn(t.path());

  auto r = runGuarded({"inventory", "--source", "live.db"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"journal_mode\": \"wal\""), std::string::npos);
  EXPECT_NE(r.out.find("\"source_sha256\": \"" + mainBefore + "\""), std::string::npos);
  EXPECT_NE(r.out.find("\"users\": 3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"projects\": 1000"), std::string::npos) << r.out;
  // The -shm is the readers' and writers' shared index: SQLite may update
  // it; the database and its log are what must not change.
  auto after = digestsIn(t.path());
  EXPECT_EQ(after["live.db"], before["live.db"]);
  EXPECT_EQ(after["live.db-wal"], before["live.db-wal"]);

  r = runGuarded(migrateArgs("live.db"), t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ferrowain: 源库不是冻结快照（-wal 中有帧：仍在被写入或未正常关闭）：请先用 backup 生成快照\n");
  EXPECT_FALSE(testing::pathExists(t.file("migrate-artifacts")));
  EXPECT_EQ(fileSHA256(db).sha256, mainBefore);
  EXPECT_EQ(writer.finish(), 0);
}

// Closed cleanly, a WAL database has no log and no index beside it. Read
// only, SQLite still makes both to read it; they go again afterwards, and
// the database file keeps every byte. migrate takes it as frozen.
TEST(SourceState, CleanlyClosedWalDatabaseIsReadAsItIs) {
  TempDir t;
  std::string db = t.file("clean.db");
  makeBusySource(db);
  testing::execOn(db, "PRAGMA journal_mode=WAL; INSERT INTO users(body) VALUES('x');");
  ASSERT_EQ(namesIn(t.path()), std::set<std::string>{"clean.db"});
  std::string before = fileSHA256(db).sha256;

  auto r = runGuarded({"inventory", "--source", "clean.db"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"users\": 1"), std::string::npos) << r.out;
  EXPECT_EQ(fileSHA256(db).sha256, before);
  EXPECT_EQ(namesIn(t.path()), std::set<std::string>{"clean.db"});

  // Past the source's checks, the run meets the checks of the target side
  // (this small file is not of the newest shape, the target is unreachable).
  r = runGuarded(migrateArgs("clean.db"), t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("冻结快照"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("source clean.db"), std::string::npos) << r.err;
  EXPECT_EQ(fileSHA256(db).sha256, before);
}

}  // namespace
}  // namespace ferrowain
