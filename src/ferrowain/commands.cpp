/*
 * Turns the first command-line word into the function to run, by a linear scan over one static
 * table.
 */
#include "ferrowain/commands.h"

#include "ferrowain/version.h"

namespace ferrowain {

const std::vector<CommandEntry>& commandTable() {
  static const std::vector<CommandEntry> table = {
      {"inventory", cmdInventory},
      {"backup", cmdBackup},
      {"migrate", cmdMigrate},
      {"catch-up", cmdCatchUp},
      {"plan", cmdPlan, true},
      {"verify", cmdVerify, true},
      {"version", cmdVersion},
      {"--version", cmdVersion},
  };
  return table;
}

// The pointer stays valid after the call, since the table is static and const.
const CommandEntry* findCommand(std::string_view word) {
  for (const CommandEntry& e : commandTable())
    if (e.word == word) return &e;
  return nullptr;
}

}  // namespace ferrowain
