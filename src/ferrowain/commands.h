// The subcommands. Each takes the arguments after its word, throws an Error
// with a one-line message on failure, and returns normally on success. Flag
// errors and help requests end the process inside the flag layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrowain {

void cmdInventory(const std::vector<std::string>& args);
void cmdBackup(const std::vector<std::string>& args);
void cmdMigrate(const std::vector<std::string>& args);
void cmdCatchUp(const std::vector<std::string>& args);
void cmdVerify(const std::vector<std::string>& args);
void cmdPlan(const std::vector<std::string>& args);

using Command = void (*)(const std::vector<std::string>&);

struct CommandEntry {
  std::string_view word;
  Command run;
  // diff's exit statuses: 1 only for a finding (Error::isFinding), 2 for
  // any other failure and for usage errors.
  bool findings = false;
};

// Every word the entry dispatches on ("--version" included), in the order
// the manual lists them. The manual's test walks this table, so a command
// added here is documented or the suite fails.
const std::vector<CommandEntry>& commandTable();
// The entry for word (compared exactly), or nullptr.
const CommandEntry* findCommand(std::string_view word);

}  // namespace ferrowain
