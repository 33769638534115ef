// Ctrl-C and SIGTERM as an orderly stop. The signal handler only records the
// signal and writes a byte to a pipe (both async-signal-safe); a watcher
// thread then runs the registered hooks (cancelling a running server
// statement, interrupting a SQLite step), so the command's own thread fails
// out of whatever it waits on and unwinds normally: transactions roll back,
// locks are released, temporary files are removed, the status line is
// erased. The handler is one-shot: a second signal ends the process at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace ferrowain::interrupt {

// Installs the handlers for SIGINT and SIGTERM and starts the watcher. Once
// per process, from main; without it nothing is ever interrupted.
void install();

// The first signal received, or 0.
int signalNumber();
inline bool requested() { return signalNumber() != 0; }
// Throws Error("interrupted") once a signal has arrived; long loops call it.
void throwIfRequested();
// True once the orderly stop has taken longer than kStopGrace since the
// signal: what still waits on a server is then cut off rather than asked.
bool stopOverdue();
inline constexpr std::chrono::milliseconds kStopGrace{2000};

// Registers fn to run on the watcher thread when a signal arrives (and
// every tenth of a second after it, until the process ends), for the
// lifetime of this object. fn must be quick (never waiting on a network)
// and must not throw; the destructor waits until a running fn has returned,
// so fn may use what its owner destroys right after.
class OnInterrupt {
 public:
  explicit OnInterrupt(std::function<void()> fn);
  ~OnInterrupt();
  OnInterrupt(const OnInterrupt&) = delete;
  OnInterrupt& operator=(const OnInterrupt&) = delete;

 private:
  std::uint64_t id_;
};

// A file that exists only while a command is working on it: removed when the
// object goes away after a signal arrived (the normal unwinding of an
// interrupted command), kept otherwise. What a failure reported to the
// operator leaves behind is the owner's own decision.
class TemporaryPath {
 public:
  TemporaryPath() = default;
  explicit TemporaryPath(std::string path) : path_(std::move(path)) {}
  ~TemporaryPath();
  // Takes charge of path; set only once the command has created the file itself.
  void set(std::string path) { path_ = std::move(path); }
  TemporaryPath(const TemporaryPath&) = delete;
  TemporaryPath& operator=(const TemporaryPath&) = delete;
  // After this the path is the command's result and is never removed.
  void release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace ferrowain::interrupt
