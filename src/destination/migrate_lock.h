// Two migrate runs against one target would both pass the identity guard
// (its queries and the control-row insert are separate statements). A run
// therefore holds a server advisory lock of its own, on a dedicated
// connection, from before the guard to its end: a second run waits, then finds
// the first one's control row. The key is not the schema runner's, so
// backend instances opening the database never wait for a migration.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "sql/pg_pool.h"

namespace ferrowain::target {

// How long a run waits for the lock before it says who holds it.
inline constexpr std::chrono::milliseconds kLockHolderNoticeAfter{5000};

class MigrateLock {
 public:
  // Waits until the lock is granted; throws "lock target: <cause>". Should
  // the wait last kLockHolderNoticeAfter, waiting(line) is called once with
  // a line naming the session that holds the lock, and the wait goes on.
  explicit MigrateLock(sql::PgPool& db, const std::function<void(const std::string&)>& waiting = {});
  // Unlocks; if that fails the connection is closed, which releases the lock too.
  ~MigrateLock();
  // Throws when the lock's connection has gone (the server ended it, or it
  // was terminated): the lock went with it, and another run may be writing.
  // One round trip; called before each table and before the finish.
  void check();
  MigrateLock(const MigrateLock&) = delete;
  MigrateLock& operator=(const MigrateLock&) = delete;

 private:
  sql::PgPool::Lease lease_;
};

// The line naming the session that holds the migrate lock, as db's role can
// see it (another role's client address and start are shown only to a
// role with the right to read every session's statistics).
std::string migrateLockHolder(sql::PgPool& db);

}  // namespace ferrowain::target
