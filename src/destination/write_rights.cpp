/*
 * Asks the catalogue everything in one query that yields a single row, then copies its columns
 * into WriteRights by position, so the select list and the indexes below must change together.
 */
#include "destination/write_rights.h"

#include <vector>

namespace ferrowain::target {

WriteRights probeWriteRights(sql::PgPool& db) {
  std::vector<sql::Value> row;
  // With no current schema, current_schema() is null and so is the privilege asked of it; the
  // coalesces turn these into '' and false. The fifth column reads the trusted mark of pg_trgm's
  // default version, the one a plain CREATE EXTENSION installs.
  db.queryRow(
      "SELECT coalesce(current_schema(), ''), "
      "coalesce(has_schema_privilege(current_schema(), 'CREATE'), false), "
      "EXISTS (SELECT 1 FROM pg_extension WHERE extname='pg_trgm'), "
      "EXISTS (SELECT 1 FROM pg_available_extensions WHERE name='pg_trgm'), "
      "coalesce((SELECT rolsuper FROM pg_roles WHERE rolname=current_user), false) OR "
      "(has_database_privilege(current_database(), 'CREATE') AND coalesce((SELECT v.trusted FROM "
      "pg_available_extension_versions v JOIN pg_available_extensions e ON e.name=v.name AND "
      "e.default_version=v.version WHERE v.name='pg_trgm'), false)), "
      "to_regclass('migration_control') IS NOT NULL AND to_regclass('migration_table_state') IS NOT NULL, "
      "coalesce((SELECT n.nspname FROM pg_extension x JOIN pg_namespace n ON n.oid=x.extnamespace "
      "WHERE x.extname='pg_trgm'), ''), "
      "EXISTS (SELECT 1 FROM pg_opclass WHERE opcname='gin_trgm_ops' AND pg_opclass_is_visible(oid))",
      {}, row);
  WriteRights w;
  w.schema = row.at(0).s;
  w.createInSchema = row.at(1).b;
  w.trgmInstalled = row.at(2).b;
  w.trgmAvailable = row.at(3).b;
  w.trgmCreatable = row.at(4).b;
  w.controlTables = row.at(5).b;
  w.trgmSchema = row.at(6).s;
  w.trgmVisible = row.at(7).b;
  return w;
}

}  // namespace ferrowain::target
