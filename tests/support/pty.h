// Runs a program with standard output and standard error on a pseudo-terminal,
// as an operator at a terminal would, and captures what the terminal received.
#pragma once

#include <string>
#include <vector>

namespace ferrowain::testing {

struct PtyResult {
  int status = -1;
  std::string screen;  // everything written to the terminal, escape sequences included
};

PtyResult runUnderPty(const std::vector<std::string>& argv, const std::string& cwd = "");

}  // namespace ferrowain::testing
