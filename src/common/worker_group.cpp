#include "common/worker_group.h"

#include <system_error>
#include <utility>

#include "common/error.h"
#include "common/messages.h"

namespace ferrowain {

namespace {

// Every thread of the program is created here.
std::jthread newThread(std::function<void()> work) {
  try {
    return std::jthread(std::move(work));
  } catch (const std::system_error& e) {
    throw Error(msg::fill(msg::kThreadStartFailed, e.code().message()));
  }
}

}  // namespace

WorkerGroup::WorkerGroup(std::function<void()> onStop) : onStop_(std::move(onStop)) {}

WorkerGroup::~WorkerGroup() {
  // Only a group its owner left without join() is stopped: a finished one
  // must not run its stop hook.
  bool running = false;
  for (const std::jthread& t : threads_) running = running || t.joinable();
  if (!running) return;
  stop();
  for (std::jthread& t : threads_)
    if (t.joinable()) t.join();
}

void WorkerGroup::start(std::function<void()> work) {
  if (stopped()) return;
  try {
    // Room first, so that a thread once created always has its place.
    threads_.reserve(threads_.size() + 1);
    threads_.push_back(newThread([this, work = std::move(work)] {
      try {
        work();
      } catch (...) {
        fail(std::current_exception());
      }
    }));
  } catch (...) {
    fail(std::current_exception());
  }
}

void WorkerGroup::fail(std::exception_ptr error) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!failure_) failure_ = std::move(error);
  stopLocked(lock);
}

void WorkerGroup::stop() {
  std::unique_lock<std::mutex> lock(mu_);
  stopLocked(lock);
}

void WorkerGroup::stopLocked(std::unique_lock<std::mutex>& lock) {
  if (stopped_) return;
  stopped_ = true;
  lock.unlock();
  // Outside the lock: the hook may wait on the workers' own locks, and a
  // worker may look at stopped() meanwhile.
  if (onStop_) onStop_();
}

bool WorkerGroup::stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

void WorkerGroup::join() {
  for (std::jthread& t : threads_)
    if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  if (failure_) std::rethrow_exception(failure_);
}

void startDetached(std::function<void()> work) { newThread(std::move(work)).detach(); }

}  // namespace ferrowain
