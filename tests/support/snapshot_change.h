// A change of every kind the backend makes between two snapshots, for the
// catch-up tests: updates, inserts (new serial ids among them), deletes, a
// conversation deleted with its messages, and a message regenerated under
// the same sequence number (a delete and an insert that share a unique
// value). plugin_activation is left alone.
#pragma once

namespace ferrowain::testing {

inline const char* kSnapshotChangeSql =
    "PRAGMA foreign_keys=ON;"
    "UPDATE events SET payload = COALESCE(payload, '') || 'x' WHERE rowid % 37 = 0;"
    "UPDATE messages SET parts = parts || ' ' WHERE rowid % 41 = 0;"
    "DELETE FROM events WHERE rowid % 53 = 1;"
    "DELETE FROM conversations WHERE id = (SELECT id FROM conversations ORDER BY id LIMIT 1 OFFSET 3);"
    "INSERT INTO events (conversation_id, seq, run_id, ts, v, type, payload) "
    "  SELECT conversation_id, seq + 100000, run_id, ts, v, type, payload FROM events WHERE rowid % 61 = 0;"
    "CREATE TEMP TABLE regen AS SELECT * FROM messages ORDER BY id LIMIT 1 OFFSET 10;"
    "DELETE FROM messages WHERE id IN (SELECT id FROM regen);"
    "INSERT INTO messages (id, conversation_id, run_id, role, parts, seq, created_at, request_id, excluded, "
    "  variant_group, variant_index) SELECT id || '-regen', conversation_id, run_id, role, parts || '!', seq, "
    "  created_at, '', excluded, variant_group, variant_index FROM regen;"
    "INSERT INTO command_audit (time, command_id, source, entrance, state, operation_id, conversation_id, payload, owner) "
    "  SELECT time, command_id || '-new', source, entrance, state, operation_id, conversation_id, payload, owner "
    "  FROM command_audit ORDER BY id LIMIT 7;";

}  // namespace ferrowain::testing
