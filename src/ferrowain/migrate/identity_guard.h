// Decides whether the target may receive this migration. The identity of a
// migration is its id (chosen by the operator) with the snapshot id (the
// SHA-256 of the source file): the same pair resumes, anything else that a
// target already records is refused, and so is a target holding business rows
// without any record.
#pragma once

#include <cstdint>
#include <string>

namespace ferrowain::sql {
class PgPool;
}

namespace ferrowain::migrate {

// Throws the refusal (or the database's message); returns when accepted.
void guardIdentity(sql::PgPool& db, const std::string& migrationID, const std::string& snapID, int64_t srcVersion);

// Rows in the target's copyOrder tables, summed; a table the target lacks counts 0.
int64_t businessRows(sql::PgPool& db);

// Inserts the migration's control row on its first run; later runs leave it untouched.
void ensureControlRow(sql::PgPool& db, const std::string& migrationID, const std::string& snapID, int64_t srcVersion);

}  // namespace ferrowain::migrate
