// Versions 13 to 19: the extension platform (plugin data, background work,
// memory, the action audit, confirmations, usage), run instances and request
// ids, permission modes, secrets and message variants, notices, the owner of
// audited commands, and card versions.
#include "store/schema/versions.h"

namespace ferrowain::store {

// Existing rows need a value for each column added to conversations and messages, so those columns
// pair NOT NULL with a DEFAULT; without it the ALTER fails on a filled table. The ALTER statements
// have no IF NOT EXISTS, so a second run of this list stops at session_note: it must be applied
// once. The primary key of regen_pending allows one row per conversation. UNIQUE(owner, name) lets
// two owners share a command name but refuses it twice for one owner.
const StatementList v16Up = {
    "CREATE TABLE IF NOT EXISTS secret_keys (\n"
    "\tid TEXT PRIMARY KEY,\n"
    "\towner TEXT NOT NULL,\n"
    "\tservice TEXT NOT NULL,\n"
    "\tlabel TEXT NOT NULL,\n"
    "\tvalue TEXT NOT NULL,\n"
    "\tactive INTEGER NOT NULL DEFAULT 0,\n"
    "\tcreated_at TEXT NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_secret_keys_owner_service ON secret_keys(owner, service)",
    "CREATE TABLE IF NOT EXISTS settings_snapshots (\n"
    "\tid TEXT PRIMARY KEY,\n"
    "\towner TEXT NOT NULL,\n"
    "\tscope TEXT NOT NULL,\n"
    "\tbody TEXT NOT NULL,\n"
    "\treason TEXT NOT NULL,\n"
    "\tcreated_at TEXT NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_settings_snapshots_scope ON settings_snapshots(owner, scope, created_at)",
    "ALTER TABLE conversations ADD COLUMN session_note TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE messages ADD COLUMN excluded INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN variant_group TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE messages ADD COLUMN variant_index INTEGER NOT NULL DEFAULT 0",
    "CREATE TABLE IF NOT EXISTS regen_pending (\n"
    "\tconversation_id TEXT PRIMARY KEY,\n"
    "\tvariant_group TEXT NOT NULL,\n"
    "\tvariant_index INTEGER NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS context_entries (\n"
    "\tid TEXT PRIMARY KEY,\n"
    "\towner TEXT NOT NULL,\n"
    "\tproject_id TEXT NOT NULL DEFAULT '',\n"
    "\tconversation_id TEXT NOT NULL DEFAULT '',\n"
    "\tkeys_json TEXT NOT NULL DEFAULT '[]',\n"
    "\tsecondary TEXT NOT NULL DEFAULT '',\n"
    "\tlogic TEXT NOT NULL DEFAULT 'and',\n"
    "\tcontent TEXT NOT NULL,\n"
    "\tconstant INTEGER NOT NULL DEFAULT 0,\n"
    "\tscan_depth INTEGER NOT NULL DEFAULT 4,\n"
    "\tsort_order INTEGER NOT NULL DEFAULT 0,\n"
    "\tbudget_chars INTEGER NOT NULL DEFAULT 2000,\n"
    "\tenabled INTEGER NOT NULL DEFAULT 1,\n"
    "\tcreated_at TEXT NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS user_commands (\n"
    "\tid TEXT PRIMARY KEY,\n"
    "\towner TEXT NOT NULL,\n"
    "\tname TEXT NOT NULL,\n"
    "\ttitle TEXT NOT NULL,\n"
    "\ttemplate TEXT NOT NULL,\n"
    "\tcreated_at TEXT NOT NULL,\n"
    "\tUNIQUE(owner, name)\n"
    ")",
};

// Dropping settings_snapshots takes its index with it; the secret_keys
// index is dropped by name before its table.
const StatementList v16Down = {
    "DROP TABLE IF EXISTS user_commands",
    "DROP TABLE IF EXISTS context_entries",
    "DROP TABLE IF EXISTS regen_pending",
    "ALTER TABLE messages DROP COLUMN variant_index",
    "ALTER TABLE messages DROP COLUMN variant_group",
    "ALTER TABLE messages DROP COLUMN excluded",
    "ALTER TABLE conversations DROP COLUMN session_note",
    "DROP TABLE IF EXISTS settings_snapshots",
    "DROP INDEX IF EXISTS idx_secret_keys_owner_service",
    "DROP TABLE IF EXISTS secret_keys",
};

// created_at is TEXT, so the index orders a conversation's notices as strings; that is time order
// only while the timestamps are written in one sortable format.
const StatementList v17Up = {
    "CREATE TABLE IF NOT EXISTS pending_notices (\n"
    "\tid TEXT PRIMARY KEY,\n"
    "\tconversation_id TEXT NOT NULL,\n"
    "\towner TEXT NOT NULL,\n"
    "\tname TEXT NOT NULL,\n"
    "\tpayload TEXT NOT NULL,\n"
    "\tcreated_at TEXT NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_pending_notices_conv ON pending_notices(conversation_id, created_at)",
};

// The index needs no statement of its own, as both dialects drop it with its table.
const StatementList v17Down = {
    "DROP TABLE IF EXISTS pending_notices",
};

namespace schema {

namespace {

// Two statements depend on the dialect. PostgreSQL's REAL has 4 bytes where SQLite's has 8, so
// confidence is DOUBLE PRECISION there; and the audit_events id counts up by SERIAL in one and
// AUTOINCREMENT in the other. A change to either table has to be made in both branches.
StatementList extensionPlatformUp(bool postgres) {
  // Neighbouring string literals join into one statement, so the comma after each statement is
  // what separates it from the next; a lost comma would merge two of them and still compile.
  return {
      "CREATE TABLE IF NOT EXISTS plugin_grants (owner TEXT NOT NULL, plugin_id TEXT NOT NULL, enabled INTEGER NOT NULL, "
      "PRIMARY KEY(owner, plugin_id))",
      "CREATE TABLE IF NOT EXISTS plugin_schema (plugin_id TEXT PRIMARY KEY, version INTEGER NOT NULL, "
      "updated_at TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS plugin_kv (plugin_id TEXT NOT NULL, owner TEXT NOT NULL, k TEXT NOT NULL, v TEXT NOT NULL, "
      "PRIMARY KEY(plugin_id, owner, k))",
      "CREATE TABLE IF NOT EXISTS background_tasks (id TEXT PRIMARY KEY, owner TEXT NOT NULL, kind TEXT NOT NULL, "
      "title TEXT NOT NULL DEFAULT '', status TEXT NOT NULL, progress INTEGER NOT NULL DEFAULT 0, "
      "error TEXT NOT NULL DEFAULT '', conversation_id TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, "
      "updated_at TEXT NOT NULL)",
      postgres ? "CREATE TABLE IF NOT EXISTS memory_entries (id TEXT PRIMARY KEY, owner TEXT NOT NULL, scope TEXT NOT NULL, "
                 "project_id TEXT NOT NULL DEFAULT '', typ TEXT NOT NULL, content TEXT NOT NULL, "
                 "source TEXT NOT NULL DEFAULT '', confidence DOUBLE PRECISION NOT NULL DEFAULT 0, "
                 "created_at TEXT NOT NULL, last_accessed TEXT NOT NULL, expires_at TEXT NOT NULL DEFAULT '')"
               : "CREATE TABLE IF NOT EXISTS memory_entries (id TEXT PRIMARY KEY, owner TEXT NOT NULL, scope TEXT NOT NULL, "
                 "project_id TEXT NOT NULL DEFAULT '', typ TEXT NOT NULL, content TEXT NOT NULL, "
                 "source TEXT NOT NULL DEFAULT '', confidence REAL NOT NULL DEFAULT 0, "
                 "created_at TEXT NOT NULL, last_accessed TEXT NOT NULL, expires_at TEXT NOT NULL DEFAULT '')",
      postgres ? "CREATE TABLE IF NOT EXISTS audit_events (id SERIAL PRIMARY KEY, time TEXT NOT NULL, "
                 "owner TEXT NOT NULL DEFAULT '', action TEXT NOT NULL, actor TEXT NOT NULL DEFAULT '', "
                 "target TEXT NOT NULL DEFAULT '', evidence TEXT NOT NULL DEFAULT '', trace_id TEXT NOT NULL DEFAULT '')"
               : "CREATE TABLE IF NOT EXISTS audit_events (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, "
                 "owner TEXT NOT NULL DEFAULT '', action TEXT NOT NULL, actor TEXT NOT NULL DEFAULT '', "
                 "target TEXT NOT NULL DEFAULT '', evidence TEXT NOT NULL DEFAULT '', trace_id TEXT NOT NULL DEFAULT '')",
      "CREATE TABLE IF NOT EXISTS pending_confirms (card_id TEXT PRIMARY KEY, owner TEXT NOT NULL, payload TEXT NOT NULL, "
      "created_at TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS llm_usage_daily (owner TEXT NOT NULL, day TEXT NOT NULL, tokens INTEGER NOT NULL DEFAULT 0, "
      "PRIMARY KEY(owner, day))",
  };
}

// One list serves both dialects because a DROP names no column types, and PostgreSQL removes the
// sequence behind a SERIAL column along with its table. The order is the reverse of the way up.
const StatementList extensionPlatformDown = {
    "DROP TABLE IF EXISTS llm_usage_daily",
    "DROP TABLE IF EXISTS pending_confirms",
    "DROP TABLE IF EXISTS audit_events",
    "DROP TABLE IF EXISTS memory_entries",
    "DROP TABLE IF EXISTS background_tasks",
    "DROP TABLE IF EXISTS plugin_kv",
    "DROP TABLE IF EXISTS plugin_schema",
    "DROP TABLE IF EXISTS plugin_grants",
};

// The column has to exist before the index that names it. Messages already stored all get '', and
// the index condition leaves them out; without it, two old messages of conversation c1 would both
// be (c1, '') and the index could not be built. With it, (c1, r1) twice is refused, while (c1, r1)
// beside (c2, r1) is accepted.
Migration runInstanceAndRequestId() {
  // An empty request_id means "none"; only real ids must be unique per
  // conversation.
  StatementList up = {
      "ALTER TABLE runs ADD COLUMN instance_id TEXT NOT NULL DEFAULT ''",
      "ALTER TABLE messages ADD COLUMN request_id TEXT NOT NULL DEFAULT ''",
      "CREATE UNIQUE INDEX IF NOT EXISTS uq_messages_conv_request ON messages(conversation_id, request_id) "
      "WHERE request_id <> ''",
  };
  // The index goes first: SQLite refuses to drop a column that an index still uses.
  StatementList down = {
      "DROP INDEX IF EXISTS uq_messages_conv_request",
      "ALTER TABLE messages DROP COLUMN request_id",
      "ALTER TABLE runs DROP COLUMN instance_id",
  };
  return {14, "run_instance_and_request_id", bothDialects(up), bothDialects(down)};
}

// Rows written before the owner column existed name their actor inside
// the JSON payload; a payload without one leaves the owner empty.
Migration commandAuditOwner() {
  // The default gives each existing row an empty owner, which is what the UPDATE in both lists
  // then looks for.
  const char* add = "ALTER TABLE command_audit ADD COLUMN owner TEXT NOT NULL DEFAULT ''";
  const char* index = "CREATE INDEX IF NOT EXISTS idx_audit_owner ON command_audit(owner, conversation_id, time)";
  // json_extract gives NULL when the payload has no actor, and COALESCE turns that into '' because
  // owner is NOT NULL. A payload {"actor":"u1"} yields u1, and {} yields ''. A payload that is not
  // valid JSON makes the statement fail.
  StatementList sqliteUp = {
      add,
      "UPDATE command_audit SET owner = COALESCE(json_extract(payload, '$.actor'), '') WHERE owner = ''",
      index,
  };
  // The ->> operator returns the actor as plain text; -> would return JSON and keep the quotes
  // around it. The cast fails on a payload that is not valid JSON.
  StatementList pgUp = {
      add,
      "UPDATE command_audit SET owner = COALESCE(payload::json->>'actor', '') WHERE owner = ''",
      index,
  };
  // Owners filled in from the payload can be worked out again by another way up; an owner stored
  // only in this column is lost.
  StatementList down = {
      "DROP INDEX IF EXISTS idx_audit_owner",
      "ALTER TABLE command_audit DROP COLUMN owner",
  };
  return {18, "command_audit_owner", perDialect(sqliteUp, pgUp), bothDialects(down)};
}

}  // namespace

// Entries are appended in ascending version order, since the registry keeps them as they come. The
// tables altered here but not created here (conversations, messages, runs, command_audit,
// activity_cards) must come from versions before 13.
void appendExtensionVersions(std::vector<Migration>& out) {
  // The SQLite list is the first argument of perDialect, hence false before true; swapped,
  // PostgreSQL would be handed AUTOINCREMENT, which it does not accept.
  out.push_back({13, "extension_platform", perDialect(extensionPlatformUp(false), extensionPlatformUp(true)),
                 bothDialects(extensionPlatformDown)});
  out.push_back(runInstanceAndRequestId());
  out.push_back({15, "conversation_permission_mode",
                 bothDialects({"ALTER TABLE conversations ADD COLUMN permission_mode TEXT NOT NULL DEFAULT ''"}),
                 bothDialects({"ALTER TABLE conversations DROP COLUMN permission_mode"})});
  // This copies lists that are themselves globals, so the registry must not be built from another
  // global's initialiser, which could run before they are filled.
  out.push_back({16, "secrets_context_and_variants", bothDialects(v16Up), bothDialects(v16Down)});
  out.push_back({17, "pending_notices", bothDialects(v17Up), bothDialects(v17Down)});
  out.push_back(commandAuditOwner());
  out.push_back({19, "card_version",
                 bothDialects({"ALTER TABLE activity_cards ADD COLUMN version INTEGER NOT NULL DEFAULT 0"}),
                 bothDialects({"ALTER TABLE activity_cards DROP COLUMN version"})});
}

}  // namespace schema

}  // namespace ferrowain::store
