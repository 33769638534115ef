// Small SQLite source files for the tests of the front end: real files on
// disk, built through the SQLite library.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "source/source.h"
#include "sql/sqlite.h"

namespace ferrowain::testing {

// Runs SQL on path, creating the file if needed.
inline void execOn(const std::string& path, const std::string& sql) {
  sql::SqliteDb db = sql::SqliteDb::open(path, sql::SqliteDb::Mode::Create);
  db.exec(sql);
}

// A database of the backend's shape: schema_migrations with the given
// versions and the named copyOrder tables, table i (in the given order)
// holding i rows.
inline void makeSourceDb(const std::string& path, const std::vector<std::string>& tables,
                         const std::vector<int>& versions = {1, 2, 3}) {
  std::string sql = "BEGIN;CREATE TABLE schema_migrations(version INTEGER PRIMARY KEY, name TEXT NOT NULL);";
  for (int v : versions) sql += cat("INSERT INTO schema_migrations VALUES(", v, ",'m", v, "');");
  for (std::size_t i = 0; i < tables.size(); ++i) {
    sql += cat("CREATE TABLE \"", tables[i], "\"(id INTEGER PRIMARY KEY, body TEXT);");
    for (std::size_t r = 0; r < i; ++r) sql += cat("INSERT INTO \"", tables[i], "\"(body) VALUES('row ", r, "');");
  }
  execOn(path, sql + "COMMIT;");
}

inline void makeFullSourceDb(const std::string& path) { makeSourceDb(path, copyOrder()); }

inline bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

}  // namespace ferrowain::testing
