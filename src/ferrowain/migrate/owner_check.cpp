#include "ferrowain/migrate/owner_check.h"

#include "common/error.h"
#include "common/messages.h"
#include "source/owners.h"
#include "source/source.h"
#include "destination/owner_lookup.h"

namespace ferrowain::migrate {

const std::vector<std::string>& ownerTables() {
  static const std::vector<std::string> tables = {"projects",  "conversations", "runs",
                                                  "artifacts", "knowledge",     "hitl_cards",
                                                  "profiles",  "activity_cards", "command_audit"};
  return tables;
}

namespace {

// Owners are looked up in the target in chunks, one statement per chunk
// instead of one round trip per owner; the chunk bounds what is held.
constexpr std::size_t kOwnerChunk = 1000;

Error unknownOwners(const std::string& table, const std::vector<std::string>& unknown) {
  std::string list;
  for (std::size_t i = 0; i < unknown.size(); ++i) list += (i ? " " : "") + unknown[i];
  return Error::finding(msg::fill(msg::kUnknownOwner, table, list));
}

}  // namespace

void checkOwners(sql::PgPool& db, sql::SqliteDb& src) {
  for (const std::string& table : ownerTables()) {
    // A read error of the source stops the run here: it must not pass for a missing table.
    if (!sqliteHasTable(src, table)) continue;
    std::vector<std::string> unknown;
    std::vector<std::string> chunk;
    forEachOwner(src, table, [&](std::string owner) {
      chunk.push_back(std::move(owner));
      if (chunk.size() == kOwnerChunk) {
        target::collectUnknownOwners(db, chunk, unknown);
        chunk.clear();
      }
    });
    target::collectUnknownOwners(db, chunk, unknown);
    if (!unknown.empty()) throw unknownOwners(table, unknown);
  }
}

void checkSourceOwners(sql::SqliteDb& src) {
  for (const std::string& table : ownerTables()) {
    if (!sqliteHasTable(src, table)) continue;
    std::vector<std::string> unknown = ownersWithoutUser(src, table);
    if (!unknown.empty()) throw unknownOwners(table, unknown);
  }
}

}  // namespace ferrowain::migrate
