#include "destination/target_kind.h"

#include "sql/pg_pool.h"

namespace ferrowain::target {

TargetKind probeTarget(sql::PgPool& db) {
  TargetKind k;
  {
    // Byte order of names, so that a message listing the first few is the
    // same on every run.
    auto rows = db.query(
        "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace "
        "WHERE n.nspname=current_schema() AND c.relkind IN ('r','p','v','m','S','f') "
        "ORDER BY c.relname COLLATE \"C\"");
    std::vector<sql::Value> row;
    while (rows->next(row)) {
      k.relations.push_back(row.at(0).s);
      if (row.at(0).s == "schema_migrations") k.backendDatabase = true;
    }
  }
  {
    // The pool's sessions start their transactions as this one did; on a
    // standby every transaction is read-only.
    auto rows = db.query(
        "SELECT current_setting('transaction_read_only') = 'on', current_setting('server_encoding') = 'UTF8', "
        "current_setting('block_size')::int");
    std::vector<sql::Value> row;
    if (rows->next(row)) {
      k.readOnly = row.at(0).kind == sql::Value::Kind::Bool && row.at(0).b;
      k.utf8 = !(row.at(1).kind == sql::Value::Kind::Bool && !row.at(1).b);
      if (row.at(2).kind == sql::Value::Kind::Int) k.blockSize = row.at(2).i;
    }
  }
  if (k.backendDatabase) {
    auto rows = db.query("SELECT version FROM schema_migrations ORDER BY version");
    std::vector<sql::Value> row;
    // A value that is not an integer is left to the schema runner, which refuses it.
    while (rows->next(row))
      if (row.at(0).kind == sql::Value::Kind::Int) k.versions.push_back(row.at(0).i);
  }
  return k;
}

}  // namespace ferrowain::target
