#include "common/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>

#include "common/error.h"
#include "common/messages.h"
#include "common/worker_group.h"

namespace ferrowain::interrupt {

namespace {

// Read by the watcher and by every worker thread, set by the handler: an
// atomic (lock-free, so the handler may store to it) rather than a volatile
// sig_atomic_t, which orders nothing between threads.
std::atomic<int> gSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
int gPipe[2] = {-1, -1};
// When the watcher woke up for the first signal (steady clock, in ns); 0 before.
std::atomic<std::int64_t> gWokeAt{0};

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Never destroyed: the watcher may still be running while the process exits.
struct Registry {
  std::mutex mu;
  std::map<std::uint64_t, std::function<void()>> hooks;
  std::uint64_t next = 1;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

extern "C" void onSignal(int sig) {
  int saved = errno;
  int none = 0;
  gSignal.compare_exchange_strong(none, sig);
  char byte = 1;
  ssize_t n = ::write(gPipe[1], &byte, 1);
  (void)n;  // a full pipe already holds a wake-up
  errno = saved;
}

void runHooks() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (auto& [id, fn] : r.hooks) fn();
}

// Waits for the first signal, then runs the hooks again and again until the
// process ends: a cancel that reaches a connection between two statements
// does nothing, and the statement after it could wait on the server for
// ever (a lock another session holds). A cancel or an interrupt that meets
// the cleanup itself only makes it close the connection instead.
void watch() {
  char byte;
  for (;;) {
    ssize_t n = ::read(gPipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    break;
  }
  gWokeAt.store(nowNanos());
  for (;;) {
    runHooks();
    ::usleep(100 * 1000);
  }
}

}  // namespace

void install() {
  if (::pipe2(gPipe, O_CLOEXEC) != 0) return;  // without the pipe a signal simply ends the process
  ::fcntl(gPipe[1], F_SETFL, O_NONBLOCK);
  try {
    startDetached(watch);
  } catch (const Error&) {
    // Without the watcher nobody would act on the flag: a signal ends the process as usual.
    ::close(gPipe[0]);
    ::close(gPipe[1]);
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // One-shot: if the orderly stop hangs (a server that no longer answers),
  // a second Ctrl-C ends the process the usual way.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

int signalNumber() { return gSignal.load(); }

void throwIfRequested() {
  if (gSignal.load() != 0) throw Error(msg::fill(msg::kInterruptedCause));
}

bool stopOverdue() {
  std::int64_t woke = gWokeAt.load();
  return woke != 0 && nowNanos() - woke >= std::chrono::nanoseconds(kStopGrace).count();
}

OnInterrupt::OnInterrupt(std::function<void()> fn) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  id_ = r.next++;
  r.hooks.emplace(id_, std::move(fn));
}

OnInterrupt::~OnInterrupt() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.hooks.erase(id_);
}

TemporaryPath::~TemporaryPath() {
  if (!path_.empty() && requested()) ::unlink(path_.c_str());
}

}  // namespace ferrowain::interrupt
