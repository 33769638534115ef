// The columns of the tables of the current schema, read from pg_catalog in
// the columns and texts information_schema.columns gives them (column_name,
// data_type, is_nullable, is_generated, column_default, is_identity,
// table_name). information_schema shows only the columns the role holds a
// right on, so to a role without SELECT on a table the table would look
// missing; pg_catalog shows it, and reading it then fails with the server's
// own "permission denied".
#pragma once

#include <string_view>

namespace ferrowain::target {

// A subquery: use as "FROM (kCurrentSchemaColumns) AS columns WHERE table_name=$1".
// column_name stays of type name, so ordering by it is byte order whatever
// the database's collation, as it was through information_schema.
inline constexpr std::string_view kCurrentSchemaColumns =
    "SELECT c.relname AS table_name, a.attname AS column_name, "
    "CASE WHEN t.typtype = 'd' THEN "
    "CASE WHEN bt.typelem <> 0 AND bt.typlen = -1 THEN 'ARRAY' "
    "WHEN nbt.nspname = 'pg_catalog' THEN format_type(t.typbasetype, NULL) ELSE 'USER-DEFINED' END "
    "WHEN t.typelem <> 0 AND t.typlen = -1 THEN 'ARRAY' "
    "WHEN nt.nspname = 'pg_catalog' THEN format_type(a.atttypid, NULL) ELSE 'USER-DEFINED' END AS data_type, "
    "CASE WHEN a.attnotnull OR (t.typtype = 'd' AND t.typnotnull) THEN 'NO' ELSE 'YES' END AS is_nullable, "
    "CASE WHEN a.attgenerated = '' THEN 'NEVER' ELSE 'ALWAYS' END AS is_generated, "
    "CASE WHEN a.attgenerated = '' THEN pg_get_expr(d.adbin, d.adrelid) END AS column_default, "
    "CASE WHEN a.attidentity <> '' THEN 'YES' ELSE 'NO' END AS is_identity "
    "FROM pg_attribute a "
    "JOIN pg_class c ON c.oid = a.attrelid "
    "JOIN pg_type t ON t.oid = a.atttypid "
    "JOIN pg_namespace nt ON nt.oid = t.typnamespace "
    "LEFT JOIN pg_type bt ON t.typtype = 'd' AND bt.oid = t.typbasetype "
    "LEFT JOIN pg_namespace nbt ON nbt.oid = bt.typnamespace "
    "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
    "WHERE c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema()) "
    "AND c.relkind IN ('r', 'v', 'f', 'p') AND a.attnum > 0 AND NOT a.attisdropped";

}  // namespace ferrowain::target
