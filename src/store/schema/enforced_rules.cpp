#include "store/schema/enforced_rules.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "sql/sqlite.h"
#include "store/schema/table_shapes.h"
#include "store/sqlite_migrate.h"

namespace ferrowain::store {

namespace {

std::string joined(const std::vector<std::string>& names, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? sep : "") + names[i];
  return out;
}

// The condition of a partial index, read from the statement SQLite keeps:
// the registry's own text after its last WHERE.
std::string predicateOf(const std::string& createIndex) {
  std::string upper = createIndex;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::size_t at = upper.rfind(" WHERE ");
  return at == std::string::npos ? std::string() : createIndex.substr(at + 7);
}

std::vector<ForeignKeyRule> foreignKeys(sql::SqliteDb& db, const TableShape& t) {
  std::map<int64_t, ForeignKeyRule> byID;
  sql::SqliteStmt st = db.prepare("SELECT id, \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?) ORDER BY id, seq");
  st.bind(1, t.name);
  std::vector<sql::Value> row;
  while (st.next(row)) {
    ForeignKeyRule& k = byID[row.at(0).i];
    k.table = t.name;
    k.parent = row.at(1).s;
    k.columns.push_back(row.at(2).s);
    // A key naming no parent columns refers to the parent's primary key.
    if (row.at(3).kind == sql::Value::Kind::Text) k.parentColumns.push_back(row.at(3).s);
  }
  std::vector<ForeignKeyRule> out;
  for (auto& [id, k] : byID) {
    if (k.parentColumns.empty())
      if (const TableShape* parent = latestTableShape(k.parent)) k.parentColumns = parent->primaryKey;
    k.name = k.table + "_" + joined(k.columns, "_") + "_fkey";
    out.push_back(std::move(k));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::vector<IndexRule> indexes(sql::SqliteDb& db, const TableShape& t) {
  std::vector<IndexRule> out;
  // The primary key is an index on every target table, even where SQLite
  // keeps it as the rowid.
  // The server names it after the table it was first built as, which a
  // rebuilt table no longer is: it goes by no name.
  out.push_back({"", t.name, t.primaryKey, ""});
  sql::SqliteStmt st = db.prepare(
      "SELECT l.name, l.origin, COALESCE(m.sql, '') FROM pragma_index_list(?1) l "
      "LEFT JOIN sqlite_master m ON m.type='index' AND m.name=l.name WHERE l.origin<>'pk' ORDER BY l.name");
  st.bind(1, t.name);
  std::vector<sql::Value> row;
  std::vector<IndexRule> named;
  while (st.next(row)) {
    IndexRule ix{row.at(0).s, t.name, {}, predicateOf(row.at(2).s)};
    sql::SqliteStmt cols = db.prepare("SELECT name FROM pragma_index_info(?) ORDER BY seqno");
    cols.bind(1, ix.name);
    std::vector<sql::Value> c;
    while (cols.next(c)) ix.columns.push_back(c.at(0).s);
    // A UNIQUE in the table's definition: PostgreSQL names its index after
    // the table and columns.
    if (row.at(1).s == "u") ix.name = t.name + "_" + joined(ix.columns, "_") + "_key";
    named.push_back(std::move(ix));
  }
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  out.insert(out.end(), named.begin(), named.end());
  return out;
}

}  // namespace

const EnforcedRules& latestEnforcedRules() {
  static const EnforcedRules rules = [] {
    EnforcedRules r;
    sql::SqliteDb db = sql::SqliteDb::open(":memory:", sql::SqliteDb::Mode::Create);
    migrateSqlite(db);
    for (const TableShape& t : latestTableShapes()) {
      for (ForeignKeyRule& k : foreignKeys(db, t)) r.foreignKeys.push_back(std::move(k));
      for (IndexRule& ix : indexes(db, t)) r.indexes.push_back(std::move(ix));
    }
    return r;
  }();
  return rules;
}

}  // namespace ferrowain::store
