/*
 * Holds one session-level advisory lock on a leased connection for as long as the object lives.
 * The constructor blocks in the server until the key is granted; if that drags on, a callback
 * looks the holder up through the pool, since the leased connection is busy waiting. check()
 * probes the leased session, and the destructor unlocks on it.
 */
#include "destination/migrate_lock.h"

#include "common/error.h"
#include "common/messages.h"

namespace ferrowain::target {

namespace {

// hashtext gives a signed 32-bit value that widens to bigint, so a negative one such as -5 shows
// as classid 4294967295 and objid 4294967291. kHolderSQL spells the same key out and must change
// with it.
constexpr const char* kKey = "hashtext('ferrowain:migrate')";

// A bigint advisory key shows in pg_locks split in two: its high half as
// classid, its low half as objid, objsubid 1.
constexpr const char* kHolderSQL =
    "SELECT l.pid, a.pid IS NOT NULL, coalesce(a.application_name, ''), "
    "coalesce(host(a.client_addr) || ':' || a.client_port, CASE WHEN a.backend_start IS NULL THEN '' ELSE 'local' END), "
    "coalesce(to_char(a.backend_start AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), ''), "
    "coalesce(pg_has_role(a.usesysid, 'USAGE') OR pg_has_role('pg_read_all_stats', 'USAGE'), false) "
    "FROM pg_locks l LEFT JOIN pg_stat_activity a ON a.pid = l.pid "
    "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 "
    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND l.classid = ((hashtext('ferrowain:migrate')::bigint >> 32) & 4294967295)::oid "
    "AND l.objid = (hashtext('ferrowain:migrate')::bigint & 4294967295)::oid "
    "LIMIT 1";

}  // namespace

std::string migrateLockHolder(sql::PgPool& db) {
  std::vector<sql::Value> row;
  if (!db.queryRow(kHolderSQL, {}, row)) return std::string(msg::kLockHolderGone.text);
  int64_t pid = row[0].i;
  // Tested before the rights in row[5], which are false as well when no session matched.
  if (!row[1].b) return msg::fill(msg::kLockHolderNoSession, pid);
  if (!row[5].b) return msg::fill(msg::kLockHolderHidden, pid, row[2].s);
  return msg::fill(msg::kLockHolder, pid, row[2].s, row[3].s, row[4].s);
}

MigrateLock::MigrateLock(sql::PgPool& db, const std::function<void(const std::string&)>& waiting) {
  withPrefix(msg::kLockTargetPrefix.text, [&] {
    lease_ = db.acquire();
    lease_->execWatched(cat("SELECT pg_advisory_lock(", kKey, ")"), kLockHolderNoticeAfter, [&] {
      if (!waiting) return;
      std::string line;
      // A failed lookup becomes the line itself, so it does not end the wait.
      try {
        line = migrateLockHolder(db);
      } catch (const std::exception& e) {
        line = msg::fill(msg::kLockHolderUnknown, e.what());
      }
      waiting(line);
    });
  });
}

void MigrateLock::check() {
  try {
    lease_->exec("SELECT 1");
  } catch (const std::exception& e) {
    throw rewrapped(e, msg::fill(msg::kLockLost, e.what()));
  }
}

MigrateLock::~MigrateLock() {
  try {
    lease_->exec(cat("SELECT pg_advisory_unlock(", kKey, ")"));
  } catch (...) {
    lease_.discard();
  }
}

}  // namespace ferrowain::target
