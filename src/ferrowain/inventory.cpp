#include "common/error.h"
#include "ferrowain/commands.h"

namespace ferrowain {

void cmdInventory(const std::vector<std::string>&) { throw Error("inventory: not built yet"); }
void cmdBackup(const std::vector<std::string>&) { throw Error("backup: not built yet"); }

}  // namespace ferrowain
