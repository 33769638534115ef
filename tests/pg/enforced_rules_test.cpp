// The foreign keys and btree indexes the data check holds a snapshot
// against are worked out from the registry's SQLite statements; the target
// gets them from its PostgreSQL statements. Built on a real server, the two
// must name the same keys and indexes, by the names the server uses in its
// refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/error.h"
#include "pg/migrate_test_support.h"
#include "store/schema/enforced_rules.h"
#include "store/schema/table_shapes.h"
#include "store/store.h"

namespace ferrowain {
namespace {

// What one side has and the other lacks, both ways, so a failure names the difference.
std::string difference(const std::set<std::string>& ours, const std::set<std::string>& server) {
  std::string out;
  for (const auto& s : ours)
    if (!server.count(s)) out += "\n  only derived: " + s;
  for (const auto& s : server)
    if (!ours.count(s)) out += "\n  only on the server: " + s;
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

class EnforcedRulesPg : public testing::MigratePgTest {
 protected:
  std::set<std::string> catalogue(const std::string& sql) {
    std::set<std::string> out;
    auto rows = pool().query(sql);
    std::vector<sql::Value> row;
    while (rows->next(row)) out.insert(row.at(0).s);
    return out;
  }
  std::string copiedTables() {
    std::string list;
    for (const auto& t : store::latestTableShapes()) list += (list.empty() ? "'" : ",'") + t.name + "'";
    return list;
  }
};

TEST_F(EnforcedRulesPg, AreTheKeysAndBtreeIndexesThePostgresRegistryBuilds) {
  store::openPostgres(db().dsn(), dir_.file("art"))->close();
  const store::EnforcedRules& rules = store::latestEnforcedRules();
  ASSERT_FALSE(rules.foreignKeys.empty());

  std::set<std::string> keys;
  for (const auto& k : rules.foreignKeys)
    keys.insert(cat(k.name, " ", k.table, "(", joined(k.columns), ") ", k.parent, "(", joined(k.parentColumns), ")"));
  EXPECT_EQ("", difference(keys, catalogue("SELECT k.conname || ' ' || c.relname || '(' || "
                            "(SELECT string_agg(a.attname, ',' ORDER BY n) FROM unnest(k.conkey) WITH ORDINALITY u(col, n) "
                            " JOIN pg_attribute a ON a.attrelid=k.conrelid AND a.attnum=u.col) || ') ' || p.relname || '(' || "
                            "(SELECT string_agg(a.attname, ',' ORDER BY n) FROM unnest(k.confkey) WITH ORDINALITY u(col, n) "
                            " JOIN pg_attribute a ON a.attrelid=k.confrelid AND a.attnum=u.col) || ')' "
                            "FROM pg_constraint k JOIN pg_class c ON c.oid=k.conrelid JOIN pg_class p ON p.oid=k.confrelid "
                            "WHERE k.contype='f' AND c.relname IN (" + copiedTables() + ")")));

  std::set<std::string> indexes;
  for (const auto& ix : rules.indexes)
    indexes.insert(cat(ix.name.empty() ? "<primary key>" : ix.name, " ", ix.table, "(", joined(ix.columns), ")", ix.predicate.empty() ? "" : " partial"));
  // A rebuilt table's key keeps the name of the table it was built as.
  EXPECT_EQ("", difference(indexes, catalogue("SELECT CASE WHEN x.indisprimary THEN '<primary key>' ELSE i.relname END || ' ' || c.relname || '(' || "
                               "(SELECT string_agg(a.attname, ',' ORDER BY n) FROM unnest(x.indkey::int2[]) WITH ORDINALITY u(col, n) "
                               " JOIN pg_attribute a ON a.attrelid=x.indrelid AND a.attnum=u.col) || ')' || "
                               "CASE WHEN x.indpred IS NULL THEN '' ELSE ' partial' END "
                               "FROM pg_index x JOIN pg_class i ON i.oid=x.indexrelid JOIN pg_class c ON c.oid=x.indrelid "
                               "JOIN pg_am am ON am.oid=i.relam WHERE am.amname='btree' AND c.relname IN (" + copiedTables() + ")")));
}

}  // namespace
}  // namespace ferrowain
