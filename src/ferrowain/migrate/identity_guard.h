// Decides whether the target may receive this migration. The identity of a
// migration is its id (chosen by the operator) with the snapshot id (the
// SHA-256 of the source file): the same pair resumes, anything else that a
// target already records is refused, and so is a target holding business rows
// without any record.
#pragma once

#include <string>

#include "sql/pg_pool.h"

namespace ferrowain::migrate {

// Throws the refusal (or the database's message); returns when accepted.
void guardIdentity(sql::PgPool& db, const std::string& migrationID, const std::string& snapID);

}  // namespace ferrowain::migrate
