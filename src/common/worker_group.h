// A few threads doing one job together, owned by the code that starts them.
// The first failure of any worker is kept and the group is stopped at once:
// stopped() turns true for every worker and the stop hook runs, once, on the
// thread that stopped it, to reach whatever the other workers wait on (the
// statements they run, a condition they wait for). join() joins every thread
// and rethrows that first failure; the destructor stops and joins a group
// its owner left early, so no thread outlives the data it works on.
//
// A thread the system will not create (a process or memory limit) is a
// failure like any other: the workers already started are stopped and
// joined, and join() throws the one line that says so, never std::terminate.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrowain {

class WorkerGroup {
 public:
  explicit WorkerGroup(std::function<void()> onStop = {});
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Runs work on a thread of its own; an exception escaping it is a failure
  // of the group. Once the group has stopped, nothing more is started.
  void start(std::function<void()> work);
  // Records error as a failure of the group (the first one is kept) and stops it.
  void fail(std::exception_ptr error);
  // Stops the group without a failure (an operator's interrupt, say).
  void stop();
  bool stopped() const;
  // Joins every thread, then rethrows the first failure.
  void join();

 private:
  void stopLocked(std::unique_lock<std::mutex>& lock);

  std::function<void()> onStop_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::exception_ptr failure_;
  std::vector<std::jthread> threads_;
};

// A thread that lives as long as the process (the interrupt watcher): it is
// never joined, and a system that will not create it throws the same line
// as WorkerGroup's.
void startDetached(std::function<void()> work);

}  // namespace ferrowain
