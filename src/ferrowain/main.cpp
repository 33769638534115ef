// The entry: picks the subcommand from the first argument and turns its
// outcome into the exit status and at most one line on standard error.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/printable.h"
#include "ferrowain/commands.h"

namespace {

[[noreturn]] void usage() {
  std::fputs("用法：ferrowain <inventory|backup|migrate> [flags]（-h 看各子命令 flags）\n", stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  ferrowain::Command command = ferrowain::findCommand(argv[1]);
  if (command == nullptr) usage();
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    command(args);
  } catch (const std::exception& e) {
    // One line whatever the message holds: names read from a database or a
    // path may carry line breaks and terminal control sequences.
    std::string line = "ferrowain: " + ferrowain::printable(e.what()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  } catch (...) {
    std::fputs("ferrowain: unexpected failure\n", stderr);
    return 1;
  }
  return 0;
}
