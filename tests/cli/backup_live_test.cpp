// backup beside a live writer in another process: it waits for a held write
// lock, and it never passes off a snapshot whose counts moved meanwhile.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "common/digest.h"
#include "common/error.h"
#include "source/source.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "unit/source_fixtures.h"

namespace ferrowain {
namespace {

using testing::runFerrowain;
using testing::TempDir;

// A forked writer process; the pipe tells the parent when it is under way,
// and closing the other pipe tells the writer to stop.
class Writer {
 public:
  template <class F>
  explicit Writer(F body) {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) throw Error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw Error("fork failed");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      int rc = 0;
      try {
        body(ready[1], stop[0]);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "writer: %s\n", e.what());
        rc = 1;
      }
      ::_exit(rc);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    ready_ = ready[0];
    stop_ = stop[1];
  }
  ~Writer() { finish(); }

  // Blocks until the writer has signalled that it is under way.
  bool waitReady() {
    char c;
    return ::read(ready_, &c, 1) == 1;
  }
  // Tells the writer to stop and returns its exit status.
  int finish() {
    if (pid_ <= 0) return status_;
    ::close(stop_);
    ::close(ready_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = 0;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

  static void signalReady(int fd) {
    if (::write(fd, "r", 1) != 1) throw Error("ready pipe");
  }
  static bool stopRequested(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;  // readable or hung up: the parent closed it
  }

 private:
  pid_t pid_ = 0;
  int ready_ = -1, stop_ = -1;
  int status_ = -1;
};

TEST(BackupLive, WaitsForAHeldWriteLockAndSucceeds) {
  TempDir t;
  std::string live = t.file("live.db");
  testing::makeSourceDb(live, {"users", "events"});  // rollback journal (delete mode)
  Writer holder([&](int ready, int) {
    sql::SqliteDb db = sql::SqliteDb::open(live, sql::SqliteDb::Mode::Create);
    db.exec("BEGIN EXCLUSIVE; INSERT INTO events(body) VALUES('held 1'), ('held 2');");
    Writer::signalReady(ready);
    ::sleep(3);  // the backup meets the lock and has to wait for it
    db.exec("COMMIT");
  });
  ASSERT_TRUE(holder.waitReady());
  auto r = runFerrowain({"backup", "--source", live, "--out", t.file("s.db")});
  ASSERT_EQ(r.status, 0) << r.err;
  FileDigest d = fileSHA256(t.file("s.db"));
  EXPECT_EQ(r.out, cat("backup ok: ", t.file("s.db"), "（", d.bytes, " 字节，sha256 ", d.sha256.substr(0, 12),
                       "…，2 表计数一致）\n"));
  EXPECT_EQ(holder.finish(), 0);
  // The snapshot holds the state after the writer's commit: it waited.
  sql::SqliteDb snap = openSourceRO(t.file("s.db"));
  EXPECT_EQ(integrityFailure(snap), "");
  EXPECT_EQ(snap.queryInt("SELECT COUNT(*) FROM events"), 3);
}

TEST(BackupLive, WalWriterNeverYieldsADamagedOrMiscountedSuccess) {
  TempDir t;
  std::string live = t.file("live.db");
  testing::makeSourceDb(live, {"users", "events"});
  testing::execOn(live, "PRAGMA journal_mode=WAL");
  Writer writer([&](int ready, int stop) {
    sql::SqliteDb db = sql::SqliteDb::open(live, sql::SqliteDb::Mode::LiveReadWrite);
    db.exec("PRAGMA synchronous=OFF");
    sql::SqliteStmt ins = db.prepare("INSERT INTO events(body) VALUES(?)");
    for (int64_t i = 0; !Writer::stopRequested(stop); ++i) {
      ins.bind(1, cat("event ", i, " ", std::string(200, 'e')));
      ins.step();
      ins.reset();
      if (i == 100) Writer::signalReady(ready);
    }
  });
  ASSERT_TRUE(writer.waitReady());

  static const std::regex mismatch("ferrowain: 快照计数不符：events 源=(\\d+) 快照=(\\d+)\n");
  bool sawMismatch = false;
  for (int attempt = 0; attempt < 30 && !sawMismatch; ++attempt) {
    std::string out = t.file(cat("s", attempt, ".db"));
    auto r = runFerrowain({"backup", "--source", live, "--out", out});
    ASSERT_TRUE(testing::pathExists(out)) << r.err;
    sql::SqliteDb snap = openSourceRO(out);
    EXPECT_EQ(integrityFailure(snap), "") << out;
    int64_t inSnapshot = snap.queryInt("SELECT COUNT(*) FROM events");
    if (r.status == 0) {
      EXPECT_NE(r.out.find("2 表计数一致"), std::string::npos) << r.out;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, mismatch)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_GT(std::stoll(m[1]), std::stoll(m[2]));
    EXPECT_EQ(std::stoll(m[2]), inSnapshot);
    sawMismatch = true;
  }
  EXPECT_EQ(writer.finish(), 0);
  EXPECT_TRUE(sawMismatch) << "the writer never changed a count between snapshot and count";
}

}  // namespace
}  // namespace ferrowain
