// The order in which parallel workers take tables: parents before children,
// copy order among the ready ones, and the stop after the first failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "ferrowain/migrate/table_schedule.h"

namespace ferrowain::migrate {
namespace {

using Names = std::vector<std::string>;

struct Recorder {
  std::mutex mu;
  Names events;  // "+t" on start, "-t" on finish
  void add(std::string e) {
    std::lock_guard<std::mutex> hold(mu);
    events.push_back(std::move(e));
  }
  std::size_t at(const std::string& e) {
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i] == e) return i;
    return events.size();
  }
};

const Names kTables = {"projects", "users", "conversations", "messages", "events", "plans", "knowledge"};
const ForeignKeyParents kParents = {{"conversations", {"projects", "conversations", "elsewhere"}},
                                    {"messages", {"conversations"}},
                                    {"plans", {"conversations", "users"}}};

// A gate a table's run waits at until the test opens it. The wait is bounded
// only so that a scheduler that never opens it fails the test instead of
// hanging it; the outcome never depends on how long anything takes.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> hold(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once opened; false if it stayed shut for the whole (generous) bound.
  bool pass() {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, std::chrono::seconds(30), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(TableSchedule, ParentsFinishBeforeTheirChildrenStart) {
  for (int workers : {1, 2, 4, 16}) {
    Recorder rec;
    // With several workers projects is held until events has started: an
    // independent table must not wait behind a busy parent.
    Gate eventsStarted;
    std::atomic<bool> projectsHeld{true};
    ScheduleHooks hooks;
    hooks.run = [&](std::size_t, std::size_t i) {
      rec.add("+" + kTables[i]);
      if (kTables[i] == "events") eventsStarted.open();
      if (kTables[i] == "projects" && workers > 1) projectsHeld = eventsStarted.pass();
      rec.add("-" + kTables[i]);
    };
    runScheduled(kTables, kParents, workers, hooks);
    ASSERT_EQ(rec.events.size(), 2 * kTables.size()) << workers;
    for (const auto& [child, parents] : kParents)
      for (const std::string& p : parents) {
        if (p == child || rec.at("-" + p) == rec.events.size()) continue;
        EXPECT_LT(rec.at("-" + p), rec.at("+" + child)) << p << " before " << child << ", " << workers << " workers";
      }
    if (workers == 1) {
      Names order;
      for (const std::string& e : rec.events)
        if (e[0] == '+') order.push_back(e.substr(1));
      EXPECT_EQ(order, kTables);
    } else {
      EXPECT_TRUE(projectsHeld.load()) << "events never started while projects ran, " << workers << " workers";
      EXPECT_LT(rec.at("+events"), rec.at("-projects")) << workers;
    }
  }
}

// The table in flight when another fails is told to stop and ends with its
// own error; no table starts after the failure. projects waits for the stop
// at a gate, so a scheduler that never calls it fails here within the
// gate's bound instead of hanging the suite.
TEST(TableSchedule, FirstFailureStopsNewTablesAndIsRethrown) {
  Recorder rec;
  std::atomic<int> stops{0};
  Gate stopped;
  ScheduleHooks hooks;
  hooks.run = [&](std::size_t, std::size_t i) {
    rec.add("+" + kTables[i]);
    if (kTables[i] == "users") throw std::runtime_error("table users: refused");
    if (kTables[i] == "projects") {
      if (!stopped.pass()) rec.add("projects never told to stop");
      throw std::runtime_error("cancelled");
    }
    rec.add("-" + kTables[i]);
  };
  hooks.stopInFlight = [&] {
    ++stops;
    stopped.open();
  };
  try {
    runScheduled(kTables, kParents, 2, hooks);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "table users: refused");
  }
  EXPECT_EQ(stops.load(), 1);
  std::sort(rec.events.begin(), rec.events.end());
  EXPECT_EQ(rec.events, (Names{"+projects", "+users"}));
}

TEST(TableSchedule, ACycleStillRunsEveryTable) {
  ForeignKeyParents cycle = {{"a", {"b"}}, {"b", {"a"}}};
  Names ran;
  ScheduleHooks hooks;
  std::mutex mu;
  hooks.run = [&](std::size_t, std::size_t i) {
    std::lock_guard<std::mutex> hold(mu);
    ran.push_back(Names{"a", "b", "c"}[i]);
  };
  runScheduled({"a", "b", "c"}, cycle, 3, hooks);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (Names{"a", "b", "c"}));
}

}  // namespace
}  // namespace ferrowain::migrate
