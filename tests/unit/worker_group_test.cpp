// The worker group: the first failure kept and rethrown, the others stopped
// through the hook, threads joined by their owner, and a thread the system
// will not create failing the group with its line instead of ending the
// process.
#include "common/worker_group.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/error.h"
#include "common/messages.h"
#include "ferrowain/migrate/table_schedule.h"

namespace ferrowain {
namespace {

// A flag workers wait on until the group's stop hook raises it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int opened = 0;
  void raise() {
    std::lock_guard<std::mutex> hold(mu);
    open = true;
    ++opened;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(mu);
    cv.wait(hold, [&] { return open; });
  }
};

TEST(WorkerGroup, TheFirstFailureIsKeptTheOthersStoppedOnce) {
  Gate stop;
  WorkerGroup group([&] { stop.raise(); });
  std::atomic<int> stoppedSeen{0};
  // The failure waits for every worker to be running: a group already
  // stopped starts none.
  std::latch running(3);
  for (int w = 0; w < 3; ++w) {
    group.start([&, w] {
      running.count_down();
      running.wait();
      if (w == 0) throw Error("table users: refused");
      // The others fail only once told to stop: their errors come second.
      stop.wait();
      if (group.stopped()) ++stoppedSeen;
      throw std::runtime_error("cancelled");
    });
  }
  try {
    group.join();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "table users: refused");
  }
  EXPECT_EQ(stop.opened, 1);
  EXPECT_EQ(stoppedSeen.load(), 2);
  group.start([] { FAIL() << "started after the stop"; });
  EXPECT_THROW(group.join(), Error);
}

TEST(WorkerGroup, AGroupThatSucceedsNeverRunsItsStopHook) {
  int stops = 0;
  std::atomic<int> ran{0};
  {
    WorkerGroup group([&] { ++stops; });
    for (int w = 0; w < 4; ++w) group.start([&] { ++ran; });
    group.join();
  }
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(stops, 0);
}

TEST(WorkerGroup, AnOwnerLeavingEarlyStopsAndJoinsItsWorkers) {
  Gate stop;
  std::atomic<bool> finished{false};
  try {
    WorkerGroup group([&] { stop.raise(); });
    group.start([&] {
      stop.wait();
      finished = true;
    });
    throw std::runtime_error("the owner's own failure");
  } catch (const std::runtime_error&) {
  }
  // The destructor ran the hook and joined: the worker is done, not detached.
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(stop.opened, 1);
}

// The threads of this process, as the kernel counts them for the limit.
int ownThreads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Run in a child of its own: allows `more` threads beyond those the process
// has, under a user id no other process uses (the limit counts per user).
// Root is needed to change user; without it the test is skipped.
void limitThreadsTo(int more) {
  uid_t uid = 200000 + static_cast<uid_t>(::getpid() % 100000);
  rlim_t n = static_cast<rlim_t>(ownThreads() + more);
  rlimit lim{n, n};
  if (::setrlimit(RLIMIT_NPROC, &lim) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) std::_Exit(3);
}

std::string threadLinePrefix() {
  std::string_view t = msg::kThreadStartFailed.text;
  return std::string(t.substr(0, t.find("%s")));
}

// The child's verdict: 0 when e is the thread line, else the message on stderr.
[[noreturn]] void exitWith(const std::exception& e) {
  std::string what = e.what();
  if (what.rfind(threadLinePrefix(), 0) == 0) std::_Exit(0);
  std::fprintf(stderr, "wrong error: %s\n", what.c_str());
  std::_Exit(1);
}

class ThreadLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// Six workers where the system allows two more threads: two start, the
// third fails, and the two are stopped and joined before the line is thrown.
[[noreturn]] void groupUnderTheLimit() {
  limitThreadsTo(2);
  Gate stop;
  std::atomic<int> started{0}, ended{0};
  try {
    WorkerGroup group([&] { stop.raise(); });
    for (int w = 0; w < 6; ++w) {
      group.start([&] {
        ++started;
        stop.wait();
        ++ended;
      });
    }
    group.join();
    std::fprintf(stderr, "no error\n");
    std::_Exit(1);
  } catch (const std::exception& e) {
    if (started.load() != 2 || ended.load() != 2 || stop.opened != 1) {
      std::fprintf(stderr, "started %d, ended %d, stops %d\n", started.load(), ended.load(), stop.opened);
      std::_Exit(2);
    }
    exitWith(e);
  }
}

// The schedule on four workers where two can start: the tables they took are
// told to stop, and the run fails with the thread line, not their errors.
[[noreturn]] void scheduleUnderTheLimit() {
  limitThreadsTo(2);
  Gate stop;
  std::atomic<int> ran{0};
  migrate::ScheduleHooks hooks;
  hooks.run = [&](std::size_t, std::size_t) {
    ++ran;
    stop.wait();
    throw std::runtime_error("cancelled");
  };
  hooks.stopInFlight = [&] { stop.raise(); };
  try {
    migrate::runScheduled({"a", "b", "c", "d", "e", "f"}, {}, 4, hooks);
    std::fprintf(stderr, "no error\n");
    std::_Exit(1);
  } catch (const std::exception& e) {
    if (ran.load() > 2 || stop.opened != 1) {
      std::fprintf(stderr, "ran %d, stops %d\n", ran.load(), stop.opened);
      std::_Exit(2);
    }
    exitWith(e);
  }
}

TEST_F(ThreadLimit, AThreadThatCannotBeCreatedFailsTheGroupAfterJoiningTheOthers) {
  EXPECT_EXIT(groupUnderTheLimit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ThreadLimit, TheScheduleStopsItsTablesInFlightWhenAWorkerCannotStart) {
  EXPECT_EXIT(scheduleUnderTheLimit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ferrowain
