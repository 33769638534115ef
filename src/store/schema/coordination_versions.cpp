// Versions 20 to 25: run coordination between backend instances (recovery
// holds, admission leases, execution ownership, run commands), generative
// surfaces and their actions, and the identity of stored vectors.
#include "store/schema/versions.h"

namespace ferrowain::store::schema {

namespace {

// run_id as the key allows one hold per run. A released hold stays as a row with released_at set
// and merely leaves the partial index; a query can use that index only if it too asks for
// released_at IS NULL.
Migration recoveryHolds() {
  StatementList up = {
      "CREATE TABLE IF NOT EXISTS recovery_holds (\n"
      "\trun_id TEXT PRIMARY KEY,\n"
      "\towner TEXT NOT NULL,\n"
      "\tconversation_id TEXT NOT NULL DEFAULT '',\n"
      "\treason TEXT NOT NULL,\n"
      "\tcreated_at TEXT NOT NULL,\n"
      "\treleased_at TEXT\n"
      ")",
      // Only open holds are looked up by conversation.
      "CREATE INDEX IF NOT EXISTS idx_recovery_holds_open ON recovery_holds(conversation_id) WHERE released_at IS NULL",
  };
  return {20, "recovery_holds", bothDialects(up), bothDialects({"DROP TABLE IF EXISTS recovery_holds"})};
}

// Follows the pattern of recovery_holds, but the open rows are indexed by owner, so one owner's
// open leases can be found without reading the released ones.
Migration admissionLeases() {
  StatementList up = {
      "CREATE TABLE IF NOT EXISTS admission_leases (\n"
      "\trun_id TEXT PRIMARY KEY,\n"
      "\towner TEXT NOT NULL,\n"
      "\tacquired_at TEXT NOT NULL,\n"
      "\treleased_at TEXT\n"
      ")",
      "CREATE INDEX IF NOT EXISTS idx_admission_leases_open ON admission_leases(owner) WHERE released_at IS NULL",
  };
  return {21, "admission_leases", bothDialects(up), bothDialects({"DROP TABLE IF EXISTS admission_leases"})};
}

// The key (surface_id, revision) holds each revision number once per surface. No foreign key joins
// the tables, so deleting a surface does not remove its revisions, and latest_revision does not
// follow surface_revisions by itself. event_pending and enabled are integers in both dialects,
// unlike the flags of versions 9 to 11.
Migration generativeSurfaces() {
  StatementList up = {
      "CREATE TABLE IF NOT EXISTS surfaces (\n"
      "\tsurface_id TEXT PRIMARY KEY,\n"
      "\towner TEXT NOT NULL,\n"
      "\tproject_id TEXT NOT NULL DEFAULT '',\n"
      "\tconversation_id TEXT NOT NULL DEFAULT '',\n"
      "\tplugin_id TEXT NOT NULL,\n"
      "\tcompat TEXT NOT NULL DEFAULT '',\n"
      "\tlatest_revision INTEGER NOT NULL DEFAULT 0,\n"
      "\tcreated_at TEXT NOT NULL,\n"
      "\tupdated_at TEXT NOT NULL\n"
      ")",
      "CREATE INDEX IF NOT EXISTS idx_surfaces_owner_conv ON surfaces(owner, conversation_id, updated_at)",
      "CREATE TABLE IF NOT EXISTS surface_revisions (\n"
      "\tsurface_id TEXT NOT NULL,\n"
      "\trevision INTEGER NOT NULL,\n"
      "\tbase_revision INTEGER NOT NULL DEFAULT 0,\n"
      "\tcontext_version TEXT NOT NULL DEFAULT '',\n"
      "\tactivation_epoch INTEGER NOT NULL DEFAULT 0,\n"
      "\tspec TEXT NOT NULL,\n"
      "\tsemantic_text TEXT NOT NULL DEFAULT '',\n"
      "\tevent_pending INTEGER NOT NULL DEFAULT 0,\n"
      "\tcreated_at TEXT NOT NULL,\n"
      "\tPRIMARY KEY(surface_id, revision)\n"
      ")",
      "CREATE TABLE IF NOT EXISTS plugin_activation (\n"
      "\towner TEXT NOT NULL,\n"
      "\tplugin_id TEXT NOT NULL,\n"
      "\tenabled INTEGER NOT NULL DEFAULT 0,\n"
      "\tepoch INTEGER NOT NULL DEFAULT 0,\n"
      "\tupdated_at TEXT NOT NULL,\n"
      "\tPRIMARY KEY(owner, plugin_id)\n"
      ")",
  };
  StatementList down = {
      "DROP TABLE IF EXISTS plugin_activation",
      "DROP TABLE IF EXISTS surface_revisions",
      "DROP TABLE IF EXISTS surfaces",
  };
  return {22, "generative_surfaces", bothDialects(up), bothDialects(down)};
}

// conversation_id as the key means that a conversation has at most one executing instance on
// record; another can take over only by changing or replacing that row. lease_until is TEXT, so
// SQL compares it as text and its writers need one fixed time format for the order to be right.
// The index on (state, created_at) gives the commands of one state oldest first and, unlike the
// partial indexes above, covers every state.
Migration executionOwnershipCommands() {
  StatementList up = {
      "CREATE TABLE IF NOT EXISTS conversation_executions (\n"
      "\tconversation_id TEXT PRIMARY KEY,\n"
      "\tinstance_id TEXT NOT NULL,\n"
      "\trun_id TEXT NOT NULL DEFAULT '',\n"
      "\tepoch INTEGER NOT NULL DEFAULT 0,\n"
      "\tlease_until TEXT NOT NULL,\n"
      "\tupdated_at TEXT NOT NULL\n"
      ")",
      "CREATE TABLE IF NOT EXISTS run_commands (\n"
      "\tcommand_id TEXT PRIMARY KEY,\n"
      "\tkind TEXT NOT NULL,\n"
      "\trun_id TEXT NOT NULL DEFAULT '',\n"
      "\tconversation_id TEXT NOT NULL DEFAULT '',\n"
      "\tepoch INTEGER NOT NULL DEFAULT 0,\n"
      "\tpayload TEXT NOT NULL DEFAULT '{}',\n"
      "\tstate TEXT NOT NULL DEFAULT 'pending',\n"
      "\tcreated_at TEXT NOT NULL,\n"
      "\tconsumed_at TEXT,\n"
      "\tconsumer TEXT NOT NULL DEFAULT ''\n"
      ")",
      "CREATE INDEX IF NOT EXISTS idx_run_commands_pending ON run_commands(state, created_at)",
  };
  StatementList down = {
      "DROP TABLE IF EXISTS run_commands",
      "DROP TABLE IF EXISTS conversation_executions",
  };
  return {23, "execution_ownership_commands", bothDialects(up), bothDialects(down)};
}

// The four-part key records a request once: if an owner sends r1 twice for the same action on the
// same surface, a second plain INSERT fails on the key, while r2 gets a row of its own.
Migration surfaceActions() {
  StatementList up = {
      "CREATE TABLE IF NOT EXISTS surface_actions (\n"
      "\towner TEXT NOT NULL,\n"
      "\tsurface_id TEXT NOT NULL,\n"
      "\taction_id TEXT NOT NULL,\n"
      "\trequest_id TEXT NOT NULL,\n"
      "\trevision INTEGER NOT NULL,\n"
      "\tparams_hash TEXT NOT NULL,\n"
      "\tstate TEXT NOT NULL,\n"
      "\treceipt TEXT NOT NULL DEFAULT '',\n"
      "\tcard_id TEXT NOT NULL DEFAULT '',\n"
      "\tcreated_at TEXT NOT NULL,\n"
      "\tPRIMARY KEY(owner, surface_id, action_id, request_id)\n"
      ")",
  };
  return {24, "surface_actions", bothDialects(up), bothDialects({"DROP TABLE IF EXISTS surface_actions"})};
}

// The native vector column is optional: a server without the extension
// still reaches version 25. The block's handler rolls back both inner
// statements together and ends normally.
Migration vectorIdentity() {
  const char* addModel = "ALTER TABLE knowledge_vectors ADD COLUMN model TEXT NOT NULL DEFAULT ''";
  const char* addHash = "ALTER TABLE knowledge_vectors ADD COLUMN content_hash TEXT NOT NULL DEFAULT ''";
  const char* dropHash = "ALTER TABLE knowledge_vectors DROP COLUMN content_hash";
  const char* dropModel = "ALTER TABLE knowledge_vectors DROP COLUMN model";
  StatementList sqliteUp = {addModel, addHash};
  // The DO block is one entry, since its inner semicolons do not end the statement. Without the
  // handler, a failed CREATE EXTENSION would abort the surrounding transaction and with it the
  // whole run. Version 25 is recorded either way, so installing the extension later does not add
  // vec_pg by itself.
  StatementList pgUp = {
      addModel,
      addHash,
      "DO $$ BEGIN\n"
      "\tCREATE EXTENSION IF NOT EXISTS vector;\n"
      "\tALTER TABLE knowledge_vectors ADD COLUMN IF NOT EXISTS vec_pg vector;\n"
      "EXCEPTION WHEN OTHERS THEN NULL;\n"
      "END $$",
  };
  StatementList sqliteDown = {dropHash, dropModel};
  // IF EXISTS is needed because vec_pg may never have been added. The extension itself is not
  // dropped.
  StatementList pgDown = {"ALTER TABLE knowledge_vectors DROP COLUMN IF EXISTS vec_pg", dropHash, dropModel};
  return {25, "vector_identity_pgvector", perDialect(sqliteUp, pgUp), perDialect(sqliteDown, pgDown)};
}

}  // namespace

// Version 25 alters knowledge_vectors, so version 5 has to stand earlier in the list. The
// ascending order counts beyond the run itself: latestMigrationVersion takes the last entry, not
// the largest number.
void appendCoordinationVersions(std::vector<Migration>& out) {
  out.push_back(recoveryHolds());
  out.push_back(admissionLeases());
  out.push_back(generativeSurfaces());
  out.push_back(executionOwnershipCommands());
  out.push_back(surfaceActions());
  out.push_back(vectorIdentity());
}

}  // namespace ferrowain::store::schema
