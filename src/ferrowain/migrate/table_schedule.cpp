#include "ferrowain/migrate/table_schedule.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/worker_group.h"

namespace ferrowain::migrate {

namespace {

class Schedule {
 public:
  Schedule(const std::vector<std::string>& tables, const ForeignKeyParents& parents, const ScheduleHooks& hooks)
      : hooks_(hooks), state_(tables.size(), State::Waiting), waitsOn_(tables.size()) {
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < tables.size(); ++i) position[tables[i]] = i;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      auto it = parents.find(tables[i]);
      if (it == parents.end()) continue;
      for (const std::string& p : it->second) {
        auto at = position.find(p);
        if (at != position.end() && at->second != i) waitsOn_[i].push_back(at->second);
      }
    }
  }

  // Takes tables until none is left or the group stopped; a table's failure
  // escapes to the group, which stops every worker.
  void work(std::size_t worker) {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      std::size_t next = 0;
      cv_.wait(lock, [&] { return stopped_ || pick(next) || finished_ == state_.size(); });
      if (stopped_ || finished_ == state_.size()) return;
      state_[next] = State::Running;
      ++running_;
      if (hooks_.changed) hooks_.changed(finished_, running_);
      lock.unlock();
      hooks_.run(worker, next);
      lock.lock();
      --running_;
      state_[next] = State::Done;
      ++finished_;
      if (hooks_.changed) hooks_.changed(finished_, running_);
      cv_.notify_all();
    }
  }

  // The group's stop hook: the waiting workers give up, the running tables
  // are told to stop.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (hooks_.stopInFlight) hooks_.stopInFlight();
  }

 private:
  enum class State { Waiting, Running, Done };

  // The first waiting table whose parents are all done. With none ready and
  // nothing running, the first waiting table: only a cycle gets there.
  bool pick(std::size_t& out) {
    std::size_t firstWaiting = state_.size();
    for (std::size_t i = 0; i < state_.size(); ++i) {
      if (state_[i] != State::Waiting) continue;
      if (firstWaiting == state_.size()) firstWaiting = i;
      bool ready = true;
      for (std::size_t p : waitsOn_[i]) ready = ready && state_[p] == State::Done;
      if (ready) {
        out = i;
        return true;
      }
    }
    if (running_ == 0 && firstWaiting < state_.size()) {
      out = firstWaiting;
      return true;
    }
    return false;
  }

  const ScheduleHooks& hooks_;
  std::vector<State> state_;
  std::vector<std::vector<std::size_t>> waitsOn_;
  std::size_t finished_ = 0, running_ = 0;
  bool stopped_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace

void runScheduled(const std::vector<std::string>& tables, const ForeignKeyParents& parents, int workers,
                  const ScheduleHooks& hooks) {
  Schedule schedule(tables, parents, hooks);
  WorkerGroup group([&schedule] { schedule.stop(); });
  for (int w = 0; w < std::max(1, workers); ++w) group.start([&schedule, w] { schedule.work(w); });
  group.join();
}

}  // namespace ferrowain::migrate
