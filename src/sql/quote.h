// Identifier quoting. Column and sequence names come from the target's
// catalogue, which whoever owns the target can fill with any text: doubling
// every quote character keeps such a name one identifier (or one literal), so
// it cannot change what a statement does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrowain::sql {

// name between quote characters, each quote character inside it doubled.
std::string quoteName(std::string_view name, std::string_view quote = "\"");

// Each name quoted by quoteName, joined by ",".
std::string quoteJoin(const std::vector<std::string>& names, std::string_view quote = "\"");

}  // namespace ferrowain::sql
