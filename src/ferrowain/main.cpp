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
#include "common/messages.h"
#include "common/printable.h"
#include "ferrowain/commands.h"

namespace {

namespace msg = ferrowain::msg;
using ferrowain::cat;

void writeLine(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

[[noreturn]] void usage() {
  writeLine(cat(msg::kUsage.text, "\n"));
  std::exit(2);  // NOLINT(concurrency-mt-unsafe): before any thread starts
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const ferrowain::CommandEntry* command = ferrowain::findCommand(argv[1]);
  if (command == nullptr) usage();
  std::vector<std::string> args(argv + 2, argv + argc);
  ferrowain::interrupt::install();
  // verify and plan answer a question: 1 says "differs" or "would be
  // refused", so any failure to find the answer must not say 1 as well.
  int failed = command->findings ? 2 : 1;
  try {
    command->run(args);
  } catch (const std::exception& e) {
    // Stopped by the operator: whatever failed on the way out is the stop
    // itself, and the exit status says which signal (as a shell reports it).
    if (int sig = ferrowain::interrupt::signalNumber(); sig != 0) {
      writeLine(cat(msg::kLinePrefix.text, msg::fill(msg::kInterrupted, sig == SIGINT ? "SIGINT" : "SIGTERM"), "\n"));
      return 128 + sig;
    }
    // One line whatever the message holds: names read from a database or a
    // path may carry line breaks and terminal control sequences.
    writeLine(cat(msg::kLinePrefix.text, ferrowain::printable(e.what()), "\n"));
    const auto* error = dynamic_cast<const ferrowain::Error*>(&e);
    return error != nullptr && error->isFinding() ? 1 : failed;
  } catch (...) {
    writeLine(cat(msg::kLinePrefix.text, msg::kUnexpectedFailure.text, "\n"));
    return failed;
  }
  return 0;
}
