/*
 * Runs a program on a new pseudo-terminal and gathers what it writes there until the terminal
 * closes. One loop does the reading, the watcher calls and the time limit, so a watcher runs on
 * the caller's thread and holds up reading while it works. Its control object refers to the
 * running child and the master side, and is of use only during the call.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>

namespace ferrowain::testing {

void PtyControl::signal(int sig) const { ::kill(pid, sig); }

void PtyControl::type(const std::string& keys) const {
  if (::write(master, keys.data(), keys.size()) < 0) return;
}

void PtyControl::resize(unsigned short cols) const {
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = cols;
  ::ioctl(master, TIOCSWINSZ, &ws);  // the kernel sends SIGWINCH to the program
}

PtyResult runUnderPty(const std::vector<std::string>& argv, const PtyOptions& options) {
  int master = -1;
  // Raw output: no "\n" to "\r\n" translation, so the captured bytes are the program's own.
  termios tio{};
  cfmakeraw(&tio);
  winsize ws{};
  // A size of 0 by 0 is how a terminal reports that it does not know its size.
  ws.ws_row = options.cols == 0 ? 0 : 24;
  ws.ws_col = options.cols;
  pid_t pid = forkpty(&master, nullptr, options.cooked ? nullptr : &tio, &ws);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    // forkpty has put the terminal on 0, 1 and 2; only input is taken away again. It remains the
    // controlling terminal, so a typed Ctrl-C can still raise SIGINT in cooked mode.
    dup2(devnull, 0);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    setenv("TERM", "xterm", 1);  // a terminal that takes control sequences, whatever runs the tests
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  PtyResult r;
  PtyControl control{pid, master};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  char buf[65536];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The 100 ms limit lets the deadline be checked even when the program prints nothing.
    int ready = poll(&p, 1, 100);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      // Moved out of reach so the kill is sent once; the loop goes on to read what output is left.
      deadline = std::chrono::steady_clock::time_point::max();
    }
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      r.screen.append(buf, static_cast<size_t>(n));
      // The watcher gets the whole text, so it can find a phrase split between two reads, but it
      // sees the same phrase again on later calls and must remember whether it has acted.
      if (options.watcher) options.watcher(r.screen, control);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child side is closed
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

PtyResult runUnderPty(const std::vector<std::string>& argv, const std::string& cwd) {
  PtyOptions o;
  o.cwd = cwd;
  return runUnderPty(argv, o);
}

}  // namespace ferrowain::testing
