// Runs a program with standard output and standard error on a pseudo-terminal,
// as an operator at a terminal would, and captures what the terminal received.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ferrowain::testing {

struct PtyResult {
  int status = -1;     // exit status, or 128 + signal number
  std::string screen;  // everything written to the terminal, escape sequences included
};

// What a watcher may do to the running program: send it a signal (as the
// terminal's Ctrl-C would), or resize the terminal (which sends SIGWINCH).
struct PtyControl {
  pid_t pid = -1;
  int master = -1;
  void signal(int sig) const;
  void resize(unsigned short cols) const;
  // Keys typed at the terminal (with cooked set, "\x03" is a Ctrl-C: the
  // terminal echoes "^C" and sends SIGINT).
  void type(const std::string& keys) const;
};

// Called with everything received so far, after each piece of output.
using PtyWatcher = std::function<void(const std::string& screen, const PtyControl& control)>;

struct PtyOptions {
  std::string cwd;
  unsigned short cols = 0;  // 0: the terminal reports no size
  PtyWatcher watcher;
  int timeoutSeconds = 300;  // then the program is killed (status 128 + 9)
  // The terminal's usual settings instead of raw ones: typed keys echoed
  // (control keys as ^X), Ctrl-C a signal, "\n" sent out as "\r\n".
  bool cooked = false;
  std::vector<std::pair<std::string, std::string>> env;  // set for the program
};

PtyResult runUnderPty(const std::vector<std::string>& argv, const PtyOptions& options);
PtyResult runUnderPty(const std::vector<std::string>& argv, const std::string& cwd = "");

}  // namespace ferrowain::testing
