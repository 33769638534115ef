// Versions 1 and 2: the baseline tables, then per-owner tenancy and the
// per-conversation event numbering.
#include "store/schema/versions.h"

namespace ferrowain::store::schema {

namespace {

// Version 1 is the same in both dialects except for the event key (a
// database-generated global counter) and SQLite's full-text objects.
StatementList baselineUp(bool postgres) {
  // PostgreSQL checks a REFERENCES target when the table is created, so projects must come before
  // conversations and conversations before messages; each index likewise follows its table. Where
  // foreign keys are enforced, deleting a project removes its conversations and through them their
  // messages. Runs, events, artifacts and hitl_cards hold such ids without a foreign key, so the
  // cascade does not reach them. The column name values is quoted because VALUES is an SQL
  // keyword.
  StatementList l = {
      "CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, settings TEXT NOT NULL DEFAULT '{}', "
      "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS conversations (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, title TEXT NOT NULL DEFAULT '新会话', "
      "profile_id TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
      "FOREIGN KEY(project_id) REFERENCES projects(id) ON DELETE CASCADE)",
      "CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, run_id TEXT NOT NULL DEFAULT '', "
      "role TEXT NOT NULL, parts TEXT NOT NULL, seq INTEGER NOT NULL, created_at TEXT NOT NULL, "
      "FOREIGN KEY(conversation_id) REFERENCES conversations(id) ON DELETE CASCADE)",
      "CREATE INDEX IF NOT EXISTS idx_messages_conv ON messages(conversation_id, seq)",
      "CREATE TABLE IF NOT EXISTS runs (id TEXT PRIMARY KEY, parent_run_id TEXT NOT NULL DEFAULT '', conversation_id TEXT NOT NULL, "
      "project_id TEXT NOT NULL, kind TEXT NOT NULL, profile_id TEXT NOT NULL DEFAULT '', status TEXT NOT NULL, "
      "phase TEXT NOT NULL DEFAULT '', agent_name TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, ended_at TEXT, "
      "usage TEXT, error TEXT)",
      "CREATE INDEX IF NOT EXISTS idx_runs_conv ON runs(conversation_id)",
      "CREATE INDEX IF NOT EXISTS idx_runs_parent ON runs(parent_run_id)",
      postgres ? "CREATE TABLE IF NOT EXISTS events (seq BIGSERIAL PRIMARY KEY, conversation_id TEXT NOT NULL, "
                 "run_id TEXT NOT NULL DEFAULT '', ts TEXT NOT NULL, v INTEGER NOT NULL, type TEXT NOT NULL, payload TEXT)"
               : "CREATE TABLE IF NOT EXISTS events (seq INTEGER PRIMARY KEY AUTOINCREMENT, conversation_id TEXT NOT NULL, "
                 "run_id TEXT NOT NULL DEFAULT '', ts TEXT NOT NULL, v INTEGER NOT NULL, type TEXT NOT NULL, payload TEXT)",
      "CREATE INDEX IF NOT EXISTS idx_events_conv ON events(conversation_id, seq)",
      "CREATE TABLE IF NOT EXISTS artifacts (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL, "
      "mime TEXT NOT NULL DEFAULT '', size INTEGER NOT NULL DEFAULT 0, source_run TEXT NOT NULL DEFAULT '', "
      "content_path TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS hitl_cards (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, conversation_id TEXT NOT NULL, "
      "payload TEXT NOT NULL, created_at TEXT NOT NULL, resolved INTEGER NOT NULL DEFAULT 0, resolution TEXT)",
      "CREATE TABLE IF NOT EXISTS profiles (id TEXT PRIMARY KEY, builtin INTEGER NOT NULL DEFAULT 0, payload TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS settings (scope TEXT PRIMARY KEY, \"values\" TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS plugins (id TEXT PRIMARY KEY, dir TEXT NOT NULL, manifest TEXT NOT NULL, "
      "enabled INTEGER NOT NULL DEFAULT 1, loaded_at TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS plans (conversation_id TEXT PRIMARY KEY, payload TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS todos (conversation_id TEXT PRIMARY KEY, payload TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS knowledge (id TEXT PRIMARY KEY, project_id TEXT NOT NULL DEFAULT '', source TEXT NOT NULL, "
      "title TEXT NOT NULL, ref TEXT NOT NULL DEFAULT '', chunk TEXT NOT NULL, created_at TEXT NOT NULL)",
  };
  // PostgreSQL gets its search column and indexes in version 4 instead. The table knowledge must
  // be in the list by now, since the triggers below are attached to it.
  if (!postgres) {
    // An external-content index: it stores only the tokens and reads the
    // text from knowledge, so the triggers must feed it every insert and
    // delete with the row's own rowid.
    l.push_back(
        "CREATE VIRTUAL TABLE IF NOT EXISTS knowledge_fts USING fts5(title, chunk, content='knowledge', content_rowid='rowid')");
    // A trigger is one statement despite the semicolons inside, so it is a single list entry and
    // must reach the database whole. The body passes new.rowid, SQLite's own integer row number,
    // because the TEXT key id cannot serve as content_rowid.
    l.push_back(
        "CREATE TRIGGER IF NOT EXISTS knowledge_ai AFTER INSERT ON knowledge BEGIN\n"
        "\tINSERT INTO knowledge_fts(rowid, title, chunk) VALUES (new.rowid, new.title, new.chunk);\n"
        "END");
    // Writing 'delete' into the column named after the table is the FTS5 command for removing an
    // entry. It needs the old title and chunk, because FTS5 works out which tokens to remove from
    // the values passed; other text would leave the index out of step with knowledge.
    l.push_back(
        "CREATE TRIGGER IF NOT EXISTS knowledge_ad AFTER DELETE ON knowledge BEGIN\n"
        "\tINSERT INTO knowledge_fts(knowledge_fts, rowid, title, chunk) VALUES('delete', old.rowid, old.title, old.chunk);\n"
        "END");
  }
  return l;
}

// Gives seven tables an owner column, in which existing rows take the default, and rebuilds events
// and settings because their primary keys change. The unique index on messages fails if a
// conversation already has two messages with one seq, and the whole run then rolls back.
// ROW_NUMBER restarts for each conversation: global seq 1 and 3 in conversation A and 2 and 4 in B
// become 1, 2 and 1, 2. The old idx_events_conv goes with its table and is not recreated, as the
// new key covers the same two columns.
StatementList tenancyUp(bool postgres) {
  // All copied settings get the same owner, so scopes that were unique before cannot collide under
  // the new key (owner, scope). Each copy has to run before its old table is dropped, and the
  // rename after that.
  return {
      "ALTER TABLE projects ADD COLUMN owner TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE conversations ADD COLUMN owner TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE runs ADD COLUMN owner TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE artifacts ADD COLUMN owner TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE knowledge ADD COLUMN owner TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE hitl_cards ADD COLUMN owner TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE profiles ADD COLUMN owner TEXT NOT NULL DEFAULT ''",
      "CREATE UNIQUE INDEX IF NOT EXISTS uq_messages_conv_seq ON messages(conversation_id, seq)",
      // Events become numbered per conversation: the new key is
      // (conversation_id, seq) and seq is no longer generated.
      postgres ? "CREATE TABLE events_new (conversation_id TEXT NOT NULL, seq BIGINT NOT NULL, run_id TEXT NOT NULL DEFAULT '', "
                 "ts TEXT NOT NULL, v INTEGER NOT NULL, type TEXT NOT NULL, payload TEXT, PRIMARY KEY(conversation_id, seq))"
               : "CREATE TABLE events_new (conversation_id TEXT NOT NULL, seq INTEGER NOT NULL, run_id TEXT NOT NULL DEFAULT '', "
                 "ts TEXT NOT NULL, v INTEGER NOT NULL, type TEXT NOT NULL, payload TEXT, PRIMARY KEY(conversation_id, seq))",
      "INSERT INTO events_new(conversation_id, seq, run_id, ts, v, type, payload) SELECT conversation_id, "
      "ROW_NUMBER() OVER (PARTITION BY conversation_id ORDER BY seq), run_id, ts, v, type, payload FROM events",
      "DROP TABLE events",
      "ALTER TABLE events_new RENAME TO events",
      "CREATE TABLE settings_new (owner TEXT NOT NULL DEFAULT '', scope TEXT NOT NULL, \"values\" TEXT NOT NULL, "
      "PRIMARY KEY(owner, scope))",
      "INSERT INTO settings_new(owner, scope, \"values\") SELECT '', scope, \"values\" FROM settings",
      "DROP TABLE settings",
      "ALTER TABLE settings_new RENAME TO settings",
  };
}

// Must run after the later versions are undone: SQLite refuses to drop a column that an index
// uses, and idx_conversations_owner of version 9 covers conversations.owner. idx_events_conv comes
// back because the key of events is seq alone again. The INSERT leaves seq out so that the
// database generates it: events 1, 2 of conversation A and 1, 2 of B end up with four different
// numbers.
StatementList tenancyDown(bool postgres) {
  return {
      "DROP INDEX IF EXISTS uq_messages_conv_seq",
      // Back to one global counter: every event gets a fresh seq.
      postgres ? "CREATE TABLE events_old (seq BIGSERIAL PRIMARY KEY, conversation_id TEXT NOT NULL, "
                 "run_id TEXT NOT NULL DEFAULT '', ts TEXT NOT NULL, v INTEGER NOT NULL, type TEXT NOT NULL, payload TEXT)"
               : "CREATE TABLE events_old (seq INTEGER PRIMARY KEY AUTOINCREMENT, conversation_id TEXT NOT NULL, "
                 "run_id TEXT NOT NULL DEFAULT '', ts TEXT NOT NULL, v INTEGER NOT NULL, type TEXT NOT NULL, payload TEXT)",
      "INSERT INTO events_old(conversation_id, run_id, ts, v, type, payload) SELECT conversation_id, run_id, ts, v, type, "
      "payload FROM events",
      "DROP TABLE events",
      "ALTER TABLE events_old RENAME TO events",
      "CREATE INDEX IF NOT EXISTS idx_events_conv ON events(conversation_id, seq)",
      // The old settings are keyed by scope alone; only the shared rows fit.
      "CREATE TABLE settings_old (scope TEXT PRIMARY KEY, \"values\" TEXT NOT NULL)",
      "INSERT INTO settings_old(scope, \"values\") SELECT scope, \"values\" FROM settings WHERE owner = ''",
      "DROP TABLE settings",
      "ALTER TABLE settings_old RENAME TO settings",
      "ALTER TABLE profiles DROP COLUMN owner",
      "ALTER TABLE hitl_cards DROP COLUMN owner",
      "ALTER TABLE knowledge DROP COLUMN owner",
      "ALTER TABLE artifacts DROP COLUMN owner",
      "ALTER TABLE runs DROP COLUMN owner",
      "ALTER TABLE conversations DROP COLUMN owner",
      "ALTER TABLE projects DROP COLUMN owner",
  };
}

}  // namespace

// The flag passed to the helpers is false for SQLite and true for PostgreSQL, in the order
// perDialect expects. These entries must come before the later versions, which build on the tables
// made here: version 4 adds a column to knowledge, version 9 two to conversations.
void appendBaselineVersions(std::vector<Migration>& out) {
  // The baseline cannot be undone: it has no down lists at all.
  out.push_back({1, "baseline", perDialect(baselineUp(false), baselineUp(true)), {}});
  out.push_back({2, "tenancy_and_integrity", perDialect(tenancyUp(false), tenancyUp(true)),
                 perDialect(tenancyDown(false), tenancyDown(true))});
}

}  // namespace ferrowain::store::schema
