/*
 * Turns a database's state, or a JSON text, into strings that tests compare whole. The dump runs
 * its queries through the scratch database, each on a fresh connection, so it shows committed
 * state only. The compaction is one pass over the characters and does not check that the JSON is
 * valid.
 */
#include "support/catalogue.h"

namespace ferrowain::testing {

std::vector<std::string> catalogueDump(const ScratchDatabase& db) {
  std::vector<std::string> out = db.rows(
      "SELECT 'relation ' || n.nspname || '.' || c.relname || ' ' || c.relkind::text FROM pg_class c "
      "JOIN pg_namespace n ON n.oid = c.relnamespace "
      "UNION ALL SELECT 'column ' || a.attrelid::regclass::text || '.' || a.attname || ' ' || "
      "format_type(a.atttypid, a.atttypmod) || ' ' || a.attnotnull::text FROM pg_attribute a "
      "JOIN pg_class c ON c.oid = a.attrelid WHERE a.attnum > 0 AND NOT a.attisdropped "
      "AND c.relnamespace = 'public'::regnamespace "
      "UNION ALL SELECT 'schema ' || nspname FROM pg_namespace "
      "UNION ALL SELECT 'extension ' || extname || ' ' || extversion FROM pg_extension ORDER BY 1");
  for (const char* table : {"migration_control", "migration_table_state"}) {
    // rows() throws on a table that does not exist, so to_regclass, which gives NULL for an
    // unknown name, is asked first.
    if (db.scalar(std::string("SELECT to_regclass('") + table + "') IS NOT NULL") != "t") continue;
    for (const std::string& r : db.rows(std::string("SELECT t::text FROM ") + table + " t ORDER BY 1")) out.push_back(r);
  }
  return out;
}

std::string compactOf(const std::string& json) {
  std::string out;
  bool inString = false, escaped = false;
  for (char c : json) {
    if (inString) {
      out.push_back(c);
      // The character after a backslash never ends the string: in "a\" b" the inner quote is
      // passed over and the space after it is kept.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace ferrowain::testing
