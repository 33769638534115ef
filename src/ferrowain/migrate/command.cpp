#include "common/error.h"
#include "ferrowain/commands.h"

namespace ferrowain {

void cmdMigrate(const std::vector<std::string>&) { throw Error("migrate: not built yet"); }

}  // namespace ferrowain
