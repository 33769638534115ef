// The entry: picks the subcommand from the first argument and turns its
// outcome into the exit status and at most one line on standard error.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/interrupt.h"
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
  ferrowain::interrupt::install();
  try {
    command(args);
  } catch (const std::exception& e) {
    // Stopped by the operator: whatever failed on the way out is the stop
    // itself, and the exit status says which signal (as a shell reports it).
    if (int sig = ferrowain::interrupt::signalNumber(); sig != 0) {
      std::fprintf(stderr, "ferrowain: 运行已中断（%s）：未完成的部分已回滚，原样重跑同一命令即可继续\n",
                   sig == SIGINT ? "SIGINT" : "SIGTERM");
      return 128 + sig;
    }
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
