// The three subcommands. Each takes the arguments after its word, throws an
// Error with a one-line message on failure, and returns normally on success.
// Flag errors and help requests end the process inside the flag layer.
#pragma once

#include <string>
#include <vector>

namespace ferrowain {

void cmdInventory(const std::vector<std::string>& args);
void cmdBackup(const std::vector<std::string>& args);
void cmdMigrate(const std::vector<std::string>& args);

}  // namespace ferrowain
