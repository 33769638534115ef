// Runs a program as a subprocess and captures its exit status and output.
#pragma once

#include <string>
#include <vector>

namespace ferrowain::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments, in cwd when given, with stdin from /dev/null.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd = "");
// Runs the built ferrowain binary with the given arguments.
ProcessResult runFerrowain(const std::vector<std::string>& args, const std::string& cwd = "");
// The binary under a watchdog: a command that blocks (on a pipe, say) ends
// with status 124 instead of hanging the suite. As the user nobody when asked.
ProcessResult runGuarded(const std::vector<std::string>& args, const std::string& cwd, bool asNobody = false);
// Tests that need another user run only as root, and only where that user
// can reach the binary.
bool canRunAsNobody();

}  // namespace ferrowain::testing
