// backup of a WAL database of the backend's schema while another process
// writes to it in bursts (and checkpoints now and then). Every run either
// succeeds with a snapshot that passes SQLite's integrity check, holds one
// consistent state of the writer's work and is the file the success line
// describes, or fails with the count message about a snapshot that is just
// as sound. Never a damaged snapshot, never a hang past the busy timeout.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "common/digest.h"
#include "common/error.h"
#include "faults/fault_kit.h"
#include "source/source.h"
#include "sql/sqlite.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

// Each of the writer's transactions adds one event and one audit row, so a
// consistent state holds as many of one as of the other.
const char* kWriterEvents = "SELECT count(*) FROM events WHERE conversation_id='writer'";
const char* kWriterAudit = "SELECT count(*) FROM audit_events WHERE actor='writer'";

// The writer: a forked process that commits until the parent closes its pipe.
class Writer {
 public:
  explicit Writer(const std::string& path) {
    int stop[2];
    if (::pipe(stop) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(stop[1]);
      ::_exit(write(path, stop[0]));
    }
    ::close(stop[0]);
    stop_ = stop[1];
  }
  ~Writer() { finish(); }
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
  static int write(const std::string& path, int stop) {
    try {
      sql::SqliteDb db = sql::SqliteDb::open(path, sql::SqliteDb::Mode::LiveReadWrite);
      sql::SqliteStmt ev = db.prepare(
          "INSERT INTO events (conversation_id, seq, run_id, ts, v, type, payload) VALUES ('writer', ?, '', "
          "'2026-12-20T00:00:00Z', 1, 'note', ?)");
      sql::SqliteStmt au = db.prepare("INSERT INTO audit_events (time, action, actor) VALUES ('t', 'write', 'writer')");
      for (int64_t i = 1;; ++i) {
        pollfd p{stop, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) return 0;
        db.exec("BEGIN IMMEDIATE");
        ev.bind(1, i);
        ev.bind(2, std::string(300, static_cast<char>('a' + i % 26)));
        ev.step();
        ev.reset();
        au.step();
        au.reset();
        db.exec("COMMIT");
        if (i % 400 == 0) db.exec("PRAGMA wal_checkpoint(RESTART)");
        // Bursts with pauses between them, so that some backups fall into
        // a quiet spell and others into the middle of a burst.
        if (i % 50 == 0) ::usleep(static_cast<useconds_t>((i / 50) % 7) * 40000);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "writer: %s\n", e.what());
      return 1;
    }
  }
  pid_t pid_ = 0;
  int stop_ = -1, status_ = -1;
};

int64_t countOn(sql::SqliteDb& db, const char* sql) { return db.queryInt(sql); }

TEST(LiveBackup, WriterNeverYieldsADamagedSnapshotOrAHang) {
  if (!faults::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
  testing::TempDir dir;
  std::string live = dir.file("live.db");
  faults::buildSample(live, 2, 6);
  {
    sql::SqliteDb db = sql::SqliteDb::open(live, sql::SqliteDb::Mode::LiveReadWrite);
    db.exec("PRAGMA journal_mode=WAL");
  }
  Writer writer(live);

  int attempts = faults::soakRounds() > 0 ? 40 * faults::soakRounds() : 12;
  int ok = 0, mismatched = 0, damaged = 0;
  int64_t firstSeen = -1, lastSeen = -1;
  static const std::regex success(
      "backup ok: (.+)（(\\d+) 字节，sha256 ([0-9a-f]{12})…，39 表计数一致）\n");
  static const std::regex mismatch("ferrowain: 快照计数不符：(events|audit_events) 源=(\\d+) 快照=(\\d+)\n");
  for (int i = 0; i < attempts; ++i) {
    SCOPED_TRACE(cat("backup ", i));
    std::string out = dir.file(cat("snap-", i, ".db"));
    faults::Proc p({FERROWAIN_BIN, "backup", "--source", live, "--out", out}, dir.path(), cat("backup", i));
    // The busy timeout is 30 seconds; a run still going well after it hangs.
    faults::Outcome o = p.wait(std::chrono::seconds(90));
    ASSERT_NE(o.status, -1) << "backup hangs";
    ASSERT_TRUE(faults::fileExists(out)) << o.err;

    sql::SqliteDb snap = openSourceRO(out);
    std::string integrity = integrityFailure(snap);
    EXPECT_EQ(integrity, "");
    damaged += !integrity.empty();
    int64_t events = countOn(snap, kWriterEvents);
    EXPECT_EQ(events, countOn(snap, kWriterAudit)) << "the snapshot mixes two states of the writer";
    EXPECT_GE(events, lastSeen) << "a later snapshot holds less of the writer's work";
    if (firstSeen < 0) firstSeen = events;
    lastSeen = events;

    std::smatch m;
    if (o.status == 0 && std::regex_match(o.out, m, success)) {
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(m[1].str(), out);
      FileDigest d = fileSHA256(out);
      EXPECT_EQ(m[2].str(), std::to_string(d.bytes));
      EXPECT_EQ(m[3].str(), d.sha256.substr(0, 12));
      ++ok;
    } else if (o.status == 1 && std::regex_match(o.err, m, mismatch)) {
      ADD_FAILURE() << "the writer's work between two counts refused a sound snapshot: " << o.err;
      EXPECT_GT(std::stoll(m[2]), std::stoll(m[3]));
      EXPECT_EQ(std::stoll(m[3]), countOn(snap, m[1] == "events" ? "SELECT count(*) FROM events"
                                                                   : "SELECT count(*) FROM audit_events"));
      ++mismatched;
    } else {
      ADD_FAILURE() << "status " << o.status << ", out " << o.out << ", err " << o.err;
    }
  }
  EXPECT_EQ(writer.finish(), 0);
  EXPECT_GT(lastSeen, firstSeen) << "the writer made no progress while the backups ran";
  std::cout << "[faults] backups beside a writer: " << attempts << " (" << ok << " succeeded, " << mismatched
            << " refused by the count check, " << damaged << " damaged)" << std::endl;
}

}  // namespace
}  // namespace ferrowain
