#include "destination/shared_snapshot.h"

#include <vector>

#include "common/error.h"
#include "common/messages.h"
#include "sql/statements.h"

namespace ferrowain::target {

namespace {
constexpr const char* kBegin = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
}

SharedSnapshot::SharedSnapshot(const std::string& dsn) : dsn_(dsn), leader_(sql::PgConnection::connect(dsn)) {
  leader_->exec(kBegin);
  std::vector<sql::Value> row;
  try {
    if (leader_->queryRow("SELECT pg_export_snapshot()", {}, row)) id_ = row.at(0).s;
  } catch (const Error&) {
    // A server that will not export (a standby of an old release) still
    // gives one transaction; the export cannot run in a savepoint, so the
    // failed transaction is replaced.
    id_.clear();
    leader_->exec("ROLLBACK");
    leader_->exec(kBegin);
  }
}

std::unique_ptr<sql::PgConnection> SharedSnapshot::join() const {
  if (id_.empty()) throw Error(msg::fill(msg::kNoExportedSnapshot));
  std::unique_ptr<sql::PgConnection> c = sql::PgConnection::connect(dsn_);
  c->exec("BEGIN; " + sql::joinSnapshotStatement(id_));
  return c;
}

}  // namespace ferrowain::target
