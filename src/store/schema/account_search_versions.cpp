// Versions 3 to 12: users and keys, the PostgreSQL text search, stored
// vectors, activity cards, the command audit, prompt modules, the
// conversation flags, login accounts and the card inbox index.
#include "store/schema/versions.h"

namespace ferrowain::store {

// revoked is an integer in both dialects because this one list serves both; the flags of version
// 10 differ by dialect instead. No foreign key ties api_keys.owner to users, so deleting a user
// leaves the keys in place.
const StatementList migV3Up = {
    "CREATE TABLE IF NOT EXISTS users (id TEXT PRIMARY KEY, owner TEXT NOT NULL UNIQUE, name TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS api_keys (key_hash TEXT PRIMARY KEY, owner TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL, last_used_at TEXT, revoked INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS idx_api_keys_owner ON api_keys(owner)",
};

const StatementList migV3Down = {
    "DROP TABLE IF EXISTS api_keys",
    "DROP TABLE IF EXISTS users",
};

// The order matters: gin_trgm_ops comes with pg_trgm, and the index on tsv needs the column.
// PostgreSQL computes a stored generated column for the rows already there and again on each
// write, so no trigger is needed; title 'Setup' and chunk 'Run it' are indexed as 'Setup Run it'.
// The coalesce calls matter because || with a NULL gives NULL, which would lose the other part as
// well.
const StatementList migV4PGUp = {
    "CREATE EXTENSION IF NOT EXISTS pg_trgm",
    "ALTER TABLE knowledge ADD COLUMN IF NOT EXISTS tsv tsvector GENERATED ALWAYS AS "
    "(to_tsvector('simple', coalesce(title,'') || ' ' || coalesce(chunk,''))) STORED",
    "CREATE INDEX IF NOT EXISTS idx_knowledge_tsv ON knowledge USING gin (tsv)",
    "CREATE INDEX IF NOT EXISTS idx_knowledge_chunk_trgm ON knowledge USING gin (chunk gin_trgm_ops)",
};

// The extension stays: other databases of the cluster may use it.
const StatementList migV4PGDown = {
    "DROP INDEX IF EXISTS idx_knowledge_chunk_trgm",
    "DROP INDEX IF EXISTS idx_knowledge_tsv",
    "ALTER TABLE knowledge DROP COLUMN IF EXISTS tsv",
};

// Written out per dialect because vec is BLOB in SQLite and BYTEA in PostgreSQL; the rest of the
// two lists is the same and has to be changed together. The keys must equal what Dialect::name()
// returns, since applyOne looks the list up by that name.
const DialectStatements migV5Up = {
    {"sqlite",
     {
         "CREATE TABLE IF NOT EXISTS knowledge_vectors (doc_id TEXT PRIMARY KEY, owner TEXT NOT NULL DEFAULT '', "
         "ref TEXT NOT NULL DEFAULT '', dim INTEGER NOT NULL, vec BLOB NOT NULL, created_at TEXT NOT NULL)",
         "CREATE INDEX IF NOT EXISTS idx_knowledge_vectors_owner ON knowledge_vectors(owner)",
     }},
    {"postgres",
     {
         "CREATE TABLE IF NOT EXISTS knowledge_vectors (doc_id TEXT PRIMARY KEY, owner TEXT NOT NULL DEFAULT '', "
         "ref TEXT NOT NULL DEFAULT '', dim INTEGER NOT NULL, vec BYTEA NOT NULL, created_at TEXT NOT NULL)",
         "CREATE INDEX IF NOT EXISTS idx_knowledge_vectors_owner ON knowledge_vectors(owner)",
     }},
};

const StatementList migV5Down = {
    "DROP TABLE IF EXISTS knowledge_vectors",
};

namespace schema {

namespace {

// Both dialects share these statements, so pinned is an integer in PostgreSQL too. The index on
// (conversation_id, updated_at) can return one conversation's cards in order of change without a
// sort.
Migration activityCards() {
  StatementList up = {
      "CREATE TABLE IF NOT EXISTS activity_cards (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, "
      "conversation_id TEXT NOT NULL DEFAULT '', ref TEXT NOT NULL DEFAULT '', owner TEXT NOT NULL DEFAULT '', "
      "payload TEXT NOT NULL, status TEXT NOT NULL, pinned INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, "
      "updated_at TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS idx_cards_conv ON activity_cards(conversation_id, updated_at)",
      "CREATE INDEX IF NOT EXISTS idx_cards_ref ON activity_cards(ref)",
  };
  return {6, "activity_cards", bothDialects(up), bothDialects({"DROP TABLE IF EXISTS activity_cards"})};
}

// Only the id column differs between the dialects, so up takes it as text and the other columns
// are written once. rest ends with the closing bracket of CREATE TABLE, so a new column has to go
// before that bracket.
Migration commandAudit() {
  const char* rest =
      "time TEXT NOT NULL, command_id TEXT NOT NULL, source TEXT NOT NULL DEFAULT '', "
      "entrance TEXT NOT NULL DEFAULT '', state TEXT NOT NULL, operation_id TEXT NOT NULL DEFAULT '', "
      "conversation_id TEXT NOT NULL DEFAULT '', payload TEXT NOT NULL)";
  auto up = [&](const char* idColumn) {
    // The leading std::string makes each + a string concatenation; two const char* pointers cannot
    // be added.
    return StatementList{
        std::string("CREATE TABLE IF NOT EXISTS command_audit (") + idColumn + ", " + rest,
        "CREATE INDEX IF NOT EXISTS idx_audit_conv ON command_audit(conversation_id, time)",
        "CREATE INDEX IF NOT EXISTS idx_audit_op ON command_audit(operation_id)",
    };
  };
  // perDialect takes the SQLite list first and the PostgreSQL list second; both have the same
  // type, so a swap would still compile. AUTOINCREMENT keeps SQLite from giving the id of a
  // deleted row to a new one.
  return {7, "command_audit", perDialect(up("id INTEGER PRIMARY KEY AUTOINCREMENT"), up("id SERIAL PRIMARY KEY")),
          bothDialects({"DROP TABLE IF EXISTS command_audit"})};
}

// The key pairs id with owner, so two owners can each have a row for the same id, but one owner
// cannot have two.
Migration promptModules() {
  return {8, "prompt_modules",
          bothDialects({"CREATE TABLE IF NOT EXISTS prompt_modules (id TEXT NOT NULL, owner TEXT NOT NULL, "
                        "payload TEXT NOT NULL, PRIMARY KEY(id, owner))"}),
          bothDialects({"DROP TABLE IF EXISTS prompt_modules"})};
}

// The flags of versions 9 to 11 are 0/1 integers in SQLite and real
// booleans in PostgreSQL. SQLite undoes them by rebuilding the table.
Migration conversationFlags() {
  // SQLite accepts a NOT NULL column in ADD COLUMN only with a non-null default, which the
  // existing rows then show. A second run would fail on the duplicate column, so the recorded
  // version is what keeps this list from being repeated. The index relies on conversations.owner
  // from version 2.
  StatementList sqliteUp = {
      "ALTER TABLE conversations ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0",
      "ALTER TABLE conversations ADD COLUMN archived INTEGER NOT NULL DEFAULT 0",
      "CREATE INDEX IF NOT EXISTS idx_conversations_owner ON conversations(owner, updated_at)",
  };
  StatementList pgUp = {
      "ALTER TABLE conversations ADD COLUMN pinned BOOLEAN NOT NULL DEFAULT FALSE",
      "ALTER TABLE conversations ADD COLUMN archived BOOLEAN NOT NULL DEFAULT FALSE",
      "CREATE INDEX IF NOT EXISTS idx_conversations_owner ON conversations(owner, updated_at)",
  };
  // Copies every column but pinned and archived, so their values are lost. The column list has to
  // match the table as version 8 left it: the version 1 columns plus owner. The copy must come
  // before the DROP, and the rename last, when the name conversations is free.
  StatementList sqliteDown = {
      "DROP INDEX IF EXISTS idx_conversations_owner",
      "CREATE TABLE conversations_old (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, title TEXT NOT NULL DEFAULT '新会话', "
      "profile_id TEXT NOT NULL DEFAULT '', owner TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, "
      "updated_at TEXT NOT NULL, FOREIGN KEY(project_id) REFERENCES projects(id) ON DELETE CASCADE)",
      "INSERT INTO conversations_old(id, project_id, title, profile_id, owner, created_at, updated_at) "
      "SELECT id, project_id, title, profile_id, owner, created_at, updated_at FROM conversations",
      "DROP TABLE conversations",
      "ALTER TABLE conversations_old RENAME TO conversations",
  };
  StatementList pgDown = {
      "DROP INDEX IF EXISTS idx_conversations_owner",
      "ALTER TABLE conversations DROP COLUMN archived",
      "ALTER TABLE conversations DROP COLUMN pinned",
  };
  return {9, "conversation_flags", perDialect(sqliteUp, pgUp), perDialect(sqliteDown, pgDown)};
}

// Both up lists share the sessions statements, which hold no flag and so read the same in either
// dialect. Users created since version 3 start with is_admin and must_change_password off.
Migration authAccounts() {
  const char* sessions =
      "CREATE TABLE IF NOT EXISTS sessions (token_hash TEXT PRIMARY KEY, owner TEXT NOT NULL, created_at TEXT NOT NULL, "
      "expires_at TEXT NOT NULL, last_seen_at TEXT NOT NULL DEFAULT '')";
  const char* sessionsIndex = "CREATE INDEX IF NOT EXISTS idx_sessions_owner ON sessions(owner)";
  StatementList sqliteUp = {
      "ALTER TABLE users ADD COLUMN password_hash TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE users ADD COLUMN password_set_at TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE users ADD COLUMN must_change_password INTEGER NOT NULL DEFAULT 0",
      "ALTER TABLE users ADD COLUMN is_admin INTEGER NOT NULL DEFAULT 0",
      sessions,
      sessionsIndex,
  };
  StatementList pgUp = {
      "ALTER TABLE users ADD COLUMN password_hash TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE users ADD COLUMN password_set_at TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE users ADD COLUMN must_change_password BOOLEAN NOT NULL DEFAULT FALSE",
      "ALTER TABLE users ADD COLUMN is_admin BOOLEAN NOT NULL DEFAULT FALSE",
      sessions,
      sessionsIndex,
  };
  // Rebuilds users with the four columns of version 3, including the UNIQUE on owner, which the
  // new table would otherwise lack. Password hashes and flags are not copied, so applying version
  // 10 again starts from the defaults.
  StatementList sqliteDown = {
      "DROP TABLE IF EXISTS sessions",
      "CREATE TABLE users_old (id TEXT PRIMARY KEY, owner TEXT NOT NULL UNIQUE, name TEXT NOT NULL DEFAULT '', "
      "created_at TEXT NOT NULL)",
      "INSERT INTO users_old(id, owner, name, created_at) SELECT id, owner, name, created_at FROM users",
      "DROP TABLE users",
      "ALTER TABLE users_old RENAME TO users",
  };
  StatementList pgDown = {
      "DROP TABLE IF EXISTS sessions",
      "ALTER TABLE users DROP COLUMN is_admin",
      "ALTER TABLE users DROP COLUMN must_change_password",
      "ALTER TABLE users DROP COLUMN password_set_at",
      "ALTER TABLE users DROP COLUMN password_hash",
  };
  return {10, "auth_accounts", perDialect(sqliteUp, pgUp), perDialect(sqliteDown, pgDown)};
}

Migration conversationCrossRead() {
  StatementList sqliteUp = {
      "ALTER TABLE conversations ADD COLUMN allow_cross_read INTEGER NOT NULL DEFAULT 1",
      "ALTER TABLE conversations ADD COLUMN cross_private INTEGER NOT NULL DEFAULT 0",
  };
  StatementList pgUp = {
      "ALTER TABLE conversations ADD COLUMN allow_cross_read BOOLEAN NOT NULL DEFAULT TRUE",
      "ALTER TABLE conversations ADD COLUMN cross_private BOOLEAN NOT NULL DEFAULT FALSE",
  };
  // Dropping the table drops its index too, so the rebuild recreates it.
  StatementList sqliteDown = {
      "CREATE TABLE conversations_old (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, title TEXT NOT NULL DEFAULT '新会话', "
      "profile_id TEXT NOT NULL DEFAULT '', owner TEXT NOT NULL DEFAULT '', pinned INTEGER NOT NULL DEFAULT 0, "
      "archived INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
      "FOREIGN KEY(project_id) REFERENCES projects(id) ON DELETE CASCADE)",
      "INSERT INTO conversations_old(id, project_id, title, profile_id, owner, pinned, archived, created_at, updated_at) "
      "SELECT id, project_id, title, profile_id, owner, pinned, archived, created_at, updated_at FROM conversations",
      "DROP TABLE conversations",
      "ALTER TABLE conversations_old RENAME TO conversations",
      "CREATE INDEX IF NOT EXISTS idx_conversations_owner ON conversations(owner, updated_at)",
  };
  // The index on (owner, updated_at) covers neither dropped column, so it stays and needs no
  // statement here.
  StatementList pgDown = {
      "ALTER TABLE conversations DROP COLUMN cross_private",
      "ALTER TABLE conversations DROP COLUMN allow_cross_read",
  };
  return {11, "conversation_cross_read", perDialect(sqliteUp, pgUp), perDialect(sqliteDown, pgDown)};
}

// Adds only an index, on the table of version 6, so undoing it loses no cards. When a query fixes
// project_id, owner and status, the index yields the rows in order of updated_at.
Migration cardsProjectInbox() {
  return {12, "cards_project_inbox",
          bothDialects({"CREATE INDEX IF NOT EXISTS idx_cards_project ON activity_cards(project_id, owner, status, updated_at)"}),
          bothDialects({"DROP INDEX IF EXISTS idx_cards_project"})};
}

}  // namespace

// The ascending order has to hold because the run applies the list as it stands: version 9 indexes
// the owner column of version 2, and version 10 alters the users table of version 3. Version 4 has
// nothing to do in SQLite, yet applyOne would refuse an empty list as a missing dialect, so it
// runs SELECT 1 there.
void appendAccountSearchVersions(std::vector<Migration>& out) {
  out.push_back({3, "auth_tenancy", bothDialects(migV3Up), bothDialects(migV3Down)});
  // SQLite has no counterpart of the generated search column; it keeps its
  // full-text table from version 1.
  out.push_back({4, "pg_fulltext", perDialect({"SELECT 1"}, migV4PGUp), perDialect({"SELECT 1"}, migV4PGDown)});
  out.push_back({5, "knowledge_vectors", migV5Up, bothDialects(migV5Down)});
  out.push_back(activityCards());
  out.push_back(commandAudit());
  out.push_back(promptModules());
  out.push_back(conversationFlags());
  out.push_back(authAccounts());
  out.push_back(conversationCrossRead());
  out.push_back(cardsProjectInbox());
}

}  // namespace schema

}  // namespace ferrowain::store
