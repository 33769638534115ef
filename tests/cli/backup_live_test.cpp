// backup beside a live writer: it waits for a held write lock, and a backend
// writing all the while does not keep a snapshot from being made and proved.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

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

// A backend at work: a thread of this process inserting 50 rows a second
// and deleting 10, each insert and each delete touching events and
// audit_events together, so any one state holds as many of each.
class BusyBackend {
 public:
  explicit BusyBackend(const std::string& live) : thread_([this, live] { run(live); }) {}
  ~BusyBackend() { stop(); }

  // Blocks until the writer has committed n more transactions than when
  // this was called, so every backup below starts beside a writer at work.
  void waitForCommits(int64_t n) {
    std::unique_lock<std::mutex> hold(mu_);
    int64_t target = commits_ + n;
    moved_.wait(hold, [&] { return commits_ >= target || !error_.empty(); });
  }
  int64_t commits() {
    std::lock_guard<std::mutex> hold(mu_);
    return commits_;
  }
  // Stops the writer; its error, "" when it wrote without one.
  std::string stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  void run(const std::string& live) {
    try {
      sql::SqliteDb db = sql::SqliteDb::open(live, sql::SqliteDb::Mode::LiveReadWrite);
      for (int64_t i = 1; !stop_; ++i) {
        db.exec(cat("BEGIN IMMEDIATE; INSERT INTO events(body) VALUES('live ", i, " ", std::string(300, 'e'),
                    "'); INSERT INTO audit_events(body) VALUES('live ", i, "');"));
        if (i % 5 == 0)
          db.exec("DELETE FROM events WHERE id=(SELECT MIN(id) FROM events);"
                  "DELETE FROM audit_events WHERE id=(SELECT MIN(id) FROM audit_events);");
        db.exec("COMMIT");
        {
          std::lock_guard<std::mutex> hold(mu_);
          ++commits_;
        }
        moved_.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> hold(mu_);
      error_ = e.what();
      moved_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable moved_;
  int64_t commits_ = 0;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(BackupLive, EverySnapshotBesideAWritingBackendSucceedsWithItsOwnCounts) {
  TempDir t;
  std::string live = t.file("live.db");
  testing::makeSourceDb(live, {"users", "events", "audit_events"});
  // Rows enough that a backup takes a while, the two tables paired from the start.
  testing::execOn(live,
                  "PRAGMA journal_mode=WAL; DELETE FROM events; DELETE FROM audit_events;"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000)"
                  "  INSERT INTO events(body) SELECT printf('old %d %.300c', i, 'o') FROM n;"
                  "INSERT INTO audit_events(body) SELECT 'old ' || id FROM events;");
  BusyBackend backend(live);

  static const std::regex success("backup ok: (.+)（(\\d+) 字节，sha256 ([0-9a-f]{12})…，(\\d+) 表计数一致）\n");
  int64_t before = 0;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(cat("backup ", i));
    backend.waitForCommits(5);
    before = backend.commits();
    std::string out = t.file(cat("s", i, ".db"));
    auto r = runFerrowain({"backup", "--source", live, "--out", out});
    ASSERT_EQ(r.status, 0) << r.err << " (" << backend.commits() - before << " commits during the backup)";
    EXPECT_EQ(r.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, success)) << r.out;
    FileDigest d = fileSHA256(out);
    EXPECT_EQ(m[1].str(), out);
    EXPECT_EQ(m[2].str(), std::to_string(d.bytes));
    EXPECT_EQ(m[3].str(), d.sha256.substr(0, 12));

    sql::SqliteDb snap = openSourceRO(out);
    EXPECT_EQ(integrityFailure(snap), "");
    EXPECT_EQ(std::to_string(sqliteTableCounts(snap).size()), m[4].str());
    // One state of the backend: every insert and delete came in pairs.
    EXPECT_EQ(snap.queryInt("SELECT COUNT(*) FROM events"), snap.queryInt("SELECT COUNT(*) FROM audit_events"));
    // As small as VACUUM INTO makes it: no free page.
    EXPECT_EQ(snap.queryInt("PRAGMA freelist_count"), 0);
  }
  EXPECT_EQ(backend.stop(), "");
  // The partial files are gone; only the live file's own and the snapshots remain.
  for (const auto& name : testing::namesIn(t.path())) EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
}

}  // namespace
}  // namespace ferrowain
