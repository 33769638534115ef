#include "ferrowain/migrate/snapshot_integrity.h"

#include <sqlite3.h>

#include "common/messages.h"
#include "source/source.h"

namespace ferrowain::migrate {

bool isSnapshotDamage(const Error& e) {
  return e.sqlitePrimaryCode() == SQLITE_CORRUPT || e.sqlitePrimaryCode() == SQLITE_NOTADB;
}

Error asDamage(const Error& e) { return rewrapped(e, msg::fill(msg::kSnapshotDamaged, std::string(e.what()))); }

IntegrityCheckBeside::IntegrityCheckBeside(const std::string& path, const struct stat& checked)
    : db_(openSnapshotReader(path, checked)), group_([this] { db_.interrupt(); }) {
  // A run that ended before the check began need not wait for all of it.
  group_.start([this] {
    if (!group_.stopped()) failure_ = integrityFailure(db_);
  });
}

void IntegrityCheckBeside::require() {
  group_.join();
  if (!failure_.empty()) throw Error::finding(msg::fill(msg::kSnapshotIntegrity, failure_));
}

}  // namespace ferrowain::migrate
