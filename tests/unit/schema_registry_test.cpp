// Invariants of the migration registry that the runner and the catalogue
// rely on: versions, names, list shapes, statement counts and the form of
// every statement text.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "store/schema/named_lists.h"
#include "store/schema/registry.h"

namespace ferrowain::store {
namespace {

// Looks a dialect up without throwing: a missing key gives an empty list, which is how the
// baseline's absent down map counts as zero statements. The empty list is static so that the
// returned reference stays valid.
const std::vector<std::string>& list(const std::map<std::string, std::vector<std::string>>& m, const std::string& key) {
  static const std::vector<std::string> none;
  auto it = m.find(key);
  return it == m.end() ? none : it->second;
}

// Every statement of the registry with where it lives, for form checks.
struct Located {
  int64_t version;
  std::string where;
  std::string sql;
};

// Copies the statements version by version, up lists before down lists. A statement used by both
// dialects appears once for each, which the count of work tables in ExistenceGuards relies on.
std::vector<Located> allStatements() {
  std::vector<Located> out;
  for (const Migration& m : migrations()) {
    for (const auto& [dialect, l] : m.up)
      for (const auto& s : l) out.push_back({m.version, "up " + dialect, s});
    for (const auto& [dialect, l] : m.down)
      for (const auto& s : l) out.push_back({m.version, "down " + dialect, s});
  }
  return out;
}

TEST(SchemaRegistry, VersionsAndNamesInOrder) {
  // The position gives the version: names[0] is version 1. A new migration needs a line here, a
  // row of counts in StatementCountsPerList and new numbers wherever 25 is written out.
  const std::vector<std::string> names = {
      "baseline", "tenancy_and_integrity", "auth_tenancy", "pg_fulltext", "knowledge_vectors",
      "activity_cards", "command_audit", "prompt_modules", "conversation_flags", "auth_accounts",
      "conversation_cross_read", "cards_project_inbox", "extension_platform", "run_instance_and_request_id",
      "conversation_permission_mode", "secrets_context_and_variants", "pending_notices", "command_audit_owner",
      "card_version", "recovery_holds", "admission_leases", "generative_surfaces",
      "execution_ownership_commands", "surface_actions", "vector_identity_pgvector",
  };
  const auto& all = migrations();
  // Fatal on purpose: the loop below indexes names by the registry's size.
  ASSERT_EQ(all.size(), names.size());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Versions run from 1 without gaps, so version n sits at index n - 1. Other tests index the
    // registry on that basis.
    EXPECT_EQ(all[i].version, static_cast<int64_t>(i + 1));
    EXPECT_EQ(all[i].name, names[i]) << "version " << all[i].version;
    // insert reports false in second when the name was already there.
    EXPECT_TRUE(seen.insert(all[i].name).second) << "repeated name " << all[i].name;
    // Lower-case words joined by single underscores: pg_fulltext passes, while pg__fulltext or a
    // leading digit does not.
    EXPECT_TRUE(std::regex_match(all[i].name, std::regex("[a-z][a-z0-9]*(_[a-z0-9]+)*"))) << all[i].name;
  }
  EXPECT_EQ(all.back().version, 25);
  // Built once: every call hands out the same list.
  EXPECT_EQ(&migrations(), &all);
}

TEST(SchemaRegistry, MapsHoldExactlyTheTwoDialects) {
  for (const Migration& m : migrations()) {
    SCOPED_TRACE("version " + std::to_string(m.version));
    // Whole key sets are compared, so a misspelt dialect fails as surely as a missing one. No list
    // may be empty either; a dialect with nothing to do carries a statement without effect, as
    // version 4 does for SQLite.
    std::set<std::string> upKeys, downKeys;
    for (const auto& [k, l] : m.up) {
      upKeys.insert(k);
      EXPECT_FALSE(l.empty()) << "up " << k;
    }
    for (const auto& [k, l] : m.down) {
      downKeys.insert(k);
      EXPECT_FALSE(l.empty()) << "down " << k;
    }
    // The extra parentheses keep the preprocessor from splitting the braced list at its comma.
    EXPECT_EQ(upKeys, (std::set<std::string>{"postgres", "sqlite"}));
    if (m.version == 1)
      EXPECT_TRUE(m.down.empty()) << "the baseline has no down map";
    else
      EXPECT_EQ(downKeys, (std::set<std::string>{"postgres", "sqlite"}));
  }
}

TEST(SchemaRegistry, StatementCountsPerList) {
  // Each row gives SQLite before PostgreSQL, up before down. Version 4 is {1, 4, 1, 3}: one SQLite
  // statement and four PostgreSQL ones up, then one and three down.
  struct Counts {
    std::size_t upSqlite, upPg, downSqlite, downPg;
  };
  const std::vector<Counts> expected = {
      {20, 17, 0, 0}, {16, 16, 17, 17}, {3, 3, 2, 2}, {1, 4, 1, 3}, {2, 2, 1, 1},  // 1-5
      {3, 3, 1, 1},   {3, 3, 1, 1},     {1, 1, 1, 1}, {3, 3, 5, 3}, {6, 6, 5, 5},  // 6-10
      {2, 2, 5, 2},   {1, 1, 1, 1},     {8, 8, 8, 8}, {3, 3, 3, 3}, {1, 1, 1, 1},  // 11-15
      {11, 11, 10, 10}, {2, 2, 1, 1},   {3, 3, 2, 2}, {1, 1, 1, 1}, {2, 2, 1, 1},  // 16-20
      {2, 2, 1, 1},   {4, 4, 3, 3},     {3, 3, 2, 2}, {1, 1, 1, 1}, {2, 3, 2, 3},  // 21-25
  };
  const auto& all = migrations();
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE("version " + std::to_string(all[i].version));
    EXPECT_EQ(list(all[i].up, "sqlite").size(), expected[i].upSqlite);
    EXPECT_EQ(list(all[i].up, "postgres").size(), expected[i].upPg);
    EXPECT_EQ(list(all[i].down, "sqlite").size(), expected[i].downSqlite);
    EXPECT_EQ(list(all[i].down, "postgres").size(), expected[i].downPg);
  }
}

TEST(SchemaRegistry, NamedListsAreTheEntriesLists) {
  const auto& all = migrations();
  // For versions whose two dialects share a single list: both entries must equal it.
  auto both = [](const Migration& m, bool up, const std::vector<std::string>& l) {
    const auto& map = up ? m.up : m.down;
    EXPECT_EQ(list(map, "sqlite"), l) << "version " << m.version;
    EXPECT_EQ(list(map, "postgres"), l) << "version " << m.version;
  };
  // Indexes are one below the version, so all[2] is version 3 and all[16] is version 17.
  both(all[2], true, migV3Up);
  both(all[2], false, migV3Down);
  EXPECT_EQ(list(all[3].up, "postgres"), migV4PGUp);
  EXPECT_EQ(list(all[3].down, "postgres"), migV4PGDown);
  // PostgreSQL's full-text step has no SQLite counterpart, because the baseline already creates
  // SQLite's index. The single SELECT keeps the list from being empty.
  EXPECT_EQ(list(all[3].up, "sqlite"), std::vector<std::string>{"SELECT 1"});
  EXPECT_EQ(list(all[3].down, "sqlite"), std::vector<std::string>{"SELECT 1"});
  // Compared as a whole map, because the two up lists of version 5 differ in their first
  // statement.
  EXPECT_EQ(all[4].up, migV5Up);
  both(all[4], false, migV5Down);
  both(all[15], true, v16Up);
  both(all[15], false, v16Down);
  both(all[16], true, v17Up);
  both(all[16], false, v17Down);
}

// Where the two dialects may differ, statement by statement. Any other
// difference (or a list of another length) is a fault.
TEST(SchemaRegistry, DialectsDifferOnlyWhereTheSchemaDoes) {
  struct Diff {
    int64_t version;
    bool up;
    std::set<std::size_t> differing;  // indexes into the lists
  };
  // Indexes count from 0. A list with no row here must be the same text in both dialects.
  const std::vector<Diff> diffs = {
      {1, true, {7}},    {2, true, {8}},      {2, false, {1}},   {5, true, {0}},   {7, true, {0}},
      {9, true, {0, 1}}, {10, true, {2, 3}},  {10, false, {1, 2, 3, 4}}, {11, true, {0, 1}}, {13, true, {4, 5}}, {18, true, {1}},
  };
  // Lists whose lengths differ, checked by their own tests instead.
  const std::set<std::pair<int64_t, bool>> uneven = {{1, true}, {4, true}, {4, false}, {9, false},
                                                     {11, false}, {25, true}, {25, false}};
  for (const Migration& m : migrations()) {
    for (bool up : {true, false}) {
      // The baseline has no down lists to compare.
      if (m.version == 1 && !up) continue;
      const auto& s = list(up ? m.up : m.down, "sqlite");
      const auto& p = list(up ? m.up : m.down, "postgres");
      // Stays empty when no row matches, and then any difference fails.
      std::set<std::size_t> want;
      for (const auto& d : diffs)
        if (d.version == m.version && d.up == up) want = d.differing;
      SCOPED_TRACE("version " + std::to_string(m.version) + (up ? " up" : " down"));
      if (uneven.count({m.version, up})) {
        if (m.version == 1) {
          // SQLite's three full-text statements come last; the rest pair up.
          std::vector<std::string> head(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(p.size()));
          // Version 1 has 20 SQLite statements and 17 for PostgreSQL, so the first 17 are paired
          // by index. Statement 7 is the one allowed to differ.
          for (std::size_t i = 0; i < p.size(); ++i)
            if (i != 7) {
              EXPECT_EQ(head[i], p[i]) << i;
            }
        }
        if (m.version == 25) {
          // PostgreSQL adds the vector column last on the way up and drops it first on the way down.
          std::vector<std::string> pgRest = p;
          // Leaves two of PostgreSQL's three statements, which must equal SQLite's two in text and
          // order.
          pgRest.erase(up ? pgRest.end() - 1 : pgRest.begin());
          EXPECT_EQ(s, pgRest);
        }
        continue;
      }
      // Lists not named in uneven must pair up index by index; the loop below relies on equal
      // lengths.
      ASSERT_EQ(s.size(), p.size());
      std::set<std::size_t> got;
      for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] != p[i]) got.insert(i);
      // Equality works both ways: a new difference fails, and so does a listed one that has gone,
      // which keeps the table current.
      EXPECT_EQ(got, want);
    }
  }
}

TEST(SchemaRegistry, StatementForm) {
  // Finds the lower-case word values with no quote, letter or underscore beside it. A quoted
  // "values" passes, and so does the keyword VALUES, since the match is case-sensitive.
  const std::regex bareValues("(^|[^\"A-Za-z_])values([^\"A-Za-z_]|$)");
  for (const Located& l : allStatements()) {
    SCOPED_TRACE("version " + std::to_string(l.version) + " " + l.where + ": " + l.sql);
    EXPECT_EQ(l.sql.find('?'), std::string::npos) << "a question mark would be rewritten as a parameter";
    // Fatal because back() and front() below are undefined on an empty string.
    ASSERT_FALSE(l.sql.empty());
    EXPECT_NE(l.sql.back(), ';');
    EXPECT_NE(l.sql.back(), ' ');
    EXPECT_NE(l.sql.front(), ' ');
    // rfind with position 0 can match only at the start, so comparing with 0 is a prefix test. The
    // checks below use it the same way.
    if (l.sql.rfind("DO $$", 0) != 0) {
      // Only the version 25 block and the trigger bodies end inner statements.
      bool trigger = l.sql.rfind("CREATE TRIGGER", 0) == 0;
      if (!trigger) {
        EXPECT_EQ(l.sql.find(';'), std::string::npos);
      }
    } else {
      EXPECT_EQ(l.version, 25);
    }
    EXPECT_FALSE(std::regex_search(l.sql, bareValues)) << "the column values must be quoted";
  }
}

TEST(SchemaRegistry, ExistenceGuards) {
  // Work tables are the names a table carries while it is being rebuilt; rebuiltTables are the
  // ones such a rebuild replaces.
  const std::set<std::string> workTables = {"events_new", "settings_new", "events_old",
                                            "settings_old", "conversations_old", "users_old"};
  const std::set<std::string> rebuiltTables = {"events", "settings", "conversations", "users"};
  // Group 1 tells whether the guard is present and group 2 is the table's name. Names hold letters
  // and underscores only: one with a digit would miss this pattern and fail in the general CREATE
  // branch.
  const std::regex createTable("^CREATE TABLE (IF NOT EXISTS )?([a-z_]+) ");
  const std::regex dropTable("^DROP TABLE (IF EXISTS )?([a-z_]+)$");
  int workCreates = 0;
  for (const Located& l : allStatements()) {
    SCOPED_TRACE("version " + std::to_string(l.version) + " " + l.where + ": " + l.sql);
    std::smatch m;
    if (std::regex_search(l.sql, m, createTable)) {
      bool work = workTables.count(m[2].str()) > 0;
      workCreates += work;
      // A work table must be created without the guard, so that a leftover of the same name stops
      // the migration instead of being filled a second time. Other tables must have it.
      EXPECT_EQ(m[1].matched, !work);
    } else if (std::regex_search(l.sql, m, dropTable)) {
      // A plain DROP TABLE only removes the table a rebuild replaces.
      if (!m[1].matched) {
        EXPECT_EQ(rebuiltTables.count(m[2].str()), 1u);
      }
    } else if (l.sql.rfind("CREATE ", 0) == 0) {
      // Ordinary tables were taken by the first branch, so this covers the other kinds of object.
      EXPECT_TRUE(std::regex_search(l.sql, std::regex("^CREATE (UNIQUE INDEX|INDEX|EXTENSION|VIRTUAL TABLE|TRIGGER) IF NOT EXISTS ")));
    } else if (l.sql.rfind("DROP ", 0) == 0) {
      // Tables were handled above, which leaves indexes as the one other thing a statement may
      // drop by itself.
      EXPECT_EQ(l.sql.rfind("DROP INDEX IF EXISTS ", 0), 0u);
    } else if (l.sql.find(" ADD COLUMN ") != std::string::npos) {
      // SQLite has no IF NOT EXISTS for ADD COLUMN, so a text that both dialects run cannot carry
      // it. The guard is therefore expected on the PostgreSQL-only columns tsv and vec_pg and
      // nowhere else.
      bool guarded = l.sql.find("ADD COLUMN IF NOT EXISTS") != std::string::npos;
      bool pgOnlyColumn = l.sql.find(" tsv ") != std::string::npos || l.sql.find(" vec_pg ") != std::string::npos;
      EXPECT_EQ(guarded, pgOnlyColumn);
    }
  }
  // events_new, settings_new (v2 up), events_old, settings_old (v2 down),
  // each in both dialects; conversations_old (v9 and v11 down) and users_old
  // (v10 down) in SQLite only.
  EXPECT_EQ(workCreates, 4 + 4 + 2 + 1);
}

TEST(SchemaRegistry, ColumnClausesInFixedOrder) {
  // Within one column definition: PRIMARY KEY, AUTOINCREMENT, NOT NULL, UNIQUE, DEFAULT.
  const std::vector<std::string> order = {"PRIMARY KEY", "AUTOINCREMENT", "NOT NULL", "UNIQUE", "DEFAULT"};
  for (const Located& l : allStatements()) {
    bool ddl = l.sql.rfind("CREATE TABLE", 0) == 0 || l.sql.find(" ADD COLUMN ") != std::string::npos;
    if (!ddl) continue;
    auto open = l.sql.find('(');
    // For CREATE TABLE the text starts after the opening parenthesis, so depth 0 is the level of
    // the column list. An added column is a single definition and keeps the whole statement.
    std::string body = l.sql.find(" ADD COLUMN ") != std::string::npos ? l.sql : l.sql.substr(open + 1);
    // Split the column list at top-level commas.
    std::vector<std::string> parts;
    int depth = 0;
    std::string cur;
    // Commas inside parentheses do not split: "id TEXT, UNIQUE(a, b))" gives "id TEXT" and "
    // UNIQUE(a, b))". The table's closing parenthesis takes the depth to -1, so nothing after it
    // is split.
    for (char c : body) {
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (c == ',' && depth == 0) {
        parts.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    parts.push_back(cur);
    for (const auto& part : parts) {
      if (part.find("GENERATED") != std::string::npos) continue;
      std::size_t last = 0;
      // The parenthesis right after the keyword marks a clause of the table. A column's own
      // PRIMARY KEY or UNIQUE has none and is still checked.
      bool tableClause = part.find("PRIMARY KEY(") != std::string::npos || part.find("UNIQUE(") != std::string::npos ||
                         part.find("FOREIGN KEY(") != std::string::npos;
      if (tableClause) continue;
      // Positions must not fall while going through the order. In "x INTEGER NOT NULL DEFAULT 0"
      // they are 10 and 19; with the clauses swapped, NOT NULL is at 20 and DEFAULT at 10, which
      // fails.
      for (const auto& clause : order) {
        auto at = part.find(clause);
        if (at == std::string::npos) continue;
        EXPECT_GE(at, last) << "version " << l.version << ": " << part;
        last = at;
      }
    }
  }
}

}  // namespace
}  // namespace ferrowain::store
