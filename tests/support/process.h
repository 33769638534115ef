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

}  // namespace ferrowain::testing
