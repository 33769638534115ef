// A migrate run's target as the fault tests see it: a scratch database on the
// sandbox server, the runs' connections told apart by their application name,
// and the checks that must hold however a run ended.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "faults/fault_kit.h"
#include "source/source.h"
#include "sql/sqlite.h"

namespace ferrowain::faults {

// The connections of the runs under test carry this application name.
inline const char* kVictimApp = "fw_victim";

// Row counts of every copyOrder table the source has.
inline std::map<std::string, int64_t> sourceCountsOf(const std::string& path) {
  std::map<std::string, int64_t> out;
  sql::SqliteDb db = sql::SqliteDb::open(path, sql::SqliteDb::Mode::ReadOnlyQueries);
  for (const auto& [t, n] : sqliteTableCounts(db)) out[t] = n;
  return out;
}

// Questions about the target, asked on a connection of the test's own.
class TargetView {
 public:
  explicit TargetView(const std::string& dsn) : p_(dsn) {}
  Probe& probe() { return p_; }

  // Connections of the runs under test, by state.
  int victims() { return std::stoi(p_.scalar(victimSql(""), {})); }
  bool victimWaiting(const std::string& like) {
    return std::stoi(p_.scalar(victimSql(" AND wait_event_type='Lock' AND query LIKE $1"), {like})) > 0;
  }
  bool victimActive(const std::string& like) {
    return std::stoi(p_.scalar(victimSql(" AND state='active' AND query LIKE $1"), {like})) > 0;
  }
  bool victimIdleAfter(const std::string& like) {
    return std::stoi(p_.scalar(victimSql(" AND state='idle' AND query LIKE $1"), {like})) > 0;
  }
  // What the runs' connections are doing, one line each (for a moment that was missed).
  std::string victimActivity() {
    std::string out;
    for (const auto& r : p_.rows(cat("SELECT state || ' ' || COALESCE(wait_event_type, '-') || ' ' || "
                                     "left(query, 90) || ' [' || application_name || ' ' || (now() - state_change)::text || ']' "
                                     "FROM pg_stat_activity WHERE datname=current_database() AND pid <> pg_backend_pid()")))
      out += "    " + r[0].value_or("?") + "\n";
    return out;
  }
  // Ends the runs' server processes and waits until they are gone, so that a
  // statement waiting for a lock of the test never runs once the lock goes.
  void terminateVictims() {
    p_.exec(cat("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname=current_database() AND "
                "application_name='", kVictimApp, "'"));
    if (!awaitNoVictims()) throw std::runtime_error("the runs' server processes do not end");
  }
  // Waits until no connection of a run is left (a killed client's server
  // process ends when it next reads from the socket).
  bool awaitNoVictims() {
    return pollUntil([&] { return victims() == 0; }, [] { return true; }, std::chrono::seconds(120));
  }

  bool exists(const std::string& table) { return p_.scalar("SELECT to_regclass($1) IS NOT NULL", {table}) == "t"; }
  int64_t count(const std::string& table) {
    return std::stoll(p_.scalar("SELECT count(*) FROM \"" + table + "\""));
  }
  int64_t stateRows() { return exists("migration_table_state") ? count("migration_table_state") : 0; }
  bool hasState(const std::string& table) {
    return exists("migration_table_state") &&
           p_.scalar("SELECT count(*) FROM migration_table_state WHERE table_name=$1", {table}) != "0";
  }
  int64_t controlRows() { return exists("migration_control") ? count("migration_control") : 0; }
  bool finished() {
    return exists("migration_control") &&
           p_.scalar("SELECT count(*) FROM migration_control WHERE finished_at IS NOT NULL") != "0";
  }

  // What must hold after any ending of a run: the schema step applied all or
  // nothing; a table with a state row holds exactly the source's rows (and
  // the row says so); a table without one holds none of this copy or all of
  // it, never a part. Failures are reported with the moment's name.
  void checkConsistent(const std::string& moment, const std::map<std::string, int64_t>& source) {
    SCOPED_TRACE("after the kill " + moment);
    if (exists("schema_migrations")) {
      std::string versions = p_.scalar("SELECT count(*) FROM schema_migrations");
      EXPECT_TRUE(versions == "0" || versions == "25") << versions << " schema versions";
      if (versions == "0") {
        EXPECT_FALSE(exists("projects")) << "tables without their version rows";
      }
    }
    EXPECT_LE(controlRows(), 1);
    if (!exists("projects")) return;
    for (const auto& [table, n] : source) {
      int64_t have = count(table);
      std::vector<Probe::Row> state;
      if (exists("migration_table_state"))
        state = p_.rows("SELECT source_count, target_count, state FROM migration_table_state WHERE table_name=$1",
                        {table});
      if (!state.empty()) {
        EXPECT_EQ(have, n) << table << " is recorded but its rows are not all there";
        EXPECT_EQ(*state[0][0], std::to_string(n)) << table;
        EXPECT_EQ(*state[0][1], std::to_string(n)) << table;
        EXPECT_EQ(*state[0][2], "done") << table;
      } else {
        EXPECT_TRUE(have == 0 || have == n) << table << " holds " << have << " of " << n << " rows";
      }
    }
  }

 private:
  static std::string victimSql(const std::string& extra) {
    return cat("SELECT count(*) FROM pg_stat_activity WHERE datname=current_database() AND application_name='",
               kVictimApp, "'", extra);
  }
  Probe p_;
};

// An uncommitted copy of the last row that the copy of a table sends, inserted
// by a transaction of the test: the run's insert of that row waits for this
// transaction, so the run stands still inside the table's copy, every other
// row sent, until release() rolls it back.
class HeldRow {
 public:
  HeldRow(const std::string& dsn, const std::string& sourcePath, const std::string& table)
      : p_(dsn), table_(table) {
    std::vector<std::string> cols;
    for (const auto& r : p_.rows("SELECT column_name, data_type FROM information_schema.columns "
                                 "WHERE table_schema=current_schema() AND table_name=$1 AND is_generated='NEVER' "
                                 "AND column_name<>'vec_pg' ORDER BY column_name",
                                 {table})) {
      cols.push_back(*r[0]);
      types_.push_back(*r[1]);
    }
    std::string list, marks;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      list += cat(i ? "," : "", "\"", cols[i], "\"");
      marks += cat(i ? "," : "", "$", i + 1);
    }
    insert_ = cat("INSERT INTO \"", table, "\" (", list, ") VALUES (", marks, ")");
    // The copy reads the table with this very statement, so the last row it
    // returns here is the last one the copy sends.
    sql::SqliteDb src = sql::SqliteDb::open(sourcePath, sql::SqliteDb::Mode::ReadOnlyQueries);
    sql::SqliteStmt st = src.prepare(cat("SELECT ", list, " FROM \"", table, "\""));
    std::vector<sql::Value> row;
    while (st.next(row)) last_ = row;
  }

  // Inserts the row; false when that did not work (the run got there first).
  bool hold() {
    try {
      p_.exec("BEGIN");
      p_.exec("SET LOCAL lock_timeout = '2s'");
      std::vector<std::optional<std::string>> values;
      for (std::size_t i = 0; i < last_.size(); ++i) values.push_back(textOf(last_[i], types_[i]));
      execNullable(insert_, values);
      return true;
    } catch (const std::exception&) {
      p_.exec("ROLLBACK");
      return false;
    }
  }
  void release() { p_.exec("ROLLBACK"); }

 private:
  static std::optional<std::string> textOf(const sql::Value& v, const std::string& type) {
    using K = sql::Value::Kind;
    if (type == "boolean") return (v.kind == K::Int && v.i != 0) ? "t" : "f";
    switch (v.kind) {
      case K::Null: return std::nullopt;
      case K::Int: return std::to_string(v.i);
      case K::Float: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", v.f);
        return std::string(buf);
      }
      case K::Bytes: {
        static const char* d = "0123456789abcdef";
        std::string out = "\\x";
        for (unsigned char c : v.s) {
          out += d[c >> 4];
          out += d[c & 15];
        }
        return out;
      }
      default: return v.s;
    }
  }
  void execNullable(const std::string& sql, const std::vector<std::optional<std::string>>& values) {
    std::vector<const char*> ptrs;
    for (const auto& v : values) ptrs.push_back(v ? v->c_str() : nullptr);
    PGresult* r = PQexecParams(p_.raw(), sql.c_str(), static_cast<int>(ptrs.size()), nullptr, ptrs.data(), nullptr,
                               nullptr, 0);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    if (!ok) throw std::runtime_error(msg);
  }

  Probe p_;
  std::string table_, insert_;
  std::vector<std::string> types_;
  std::vector<sql::Value> last_;
};

}  // namespace ferrowain::faults
