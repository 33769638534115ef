// Which tables reference which by foreign key, as the target's catalogue says.
#pragma once

#include <map>
#include <set>
#include <string>

#include "sql/pg_pool.h"

namespace ferrowain::target {

// For every table of the current schema that references another by foreign
// key, the tables it references (itself included where it does).
std::map<std::string, std::set<std::string>> foreignKeyParents(sql::PgPool& db);

}  // namespace ferrowain::target
