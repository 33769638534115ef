// Internal to the registry: each group of versions appends its entries.
#pragma once

#include <vector>

#include "store/schema/named_lists.h"
#include "store/schema/registry.h"

namespace ferrowain::store::schema {

inline constexpr const char* kSqlite = "sqlite";
inline constexpr const char* kPostgres = "postgres";

// The same list for both dialects.
inline DialectStatements bothDialects(const StatementList& list) {
  return {{kSqlite, list}, {kPostgres, list}};
}

inline DialectStatements perDialect(StatementList sqlite, StatementList postgres) {
  return {{kSqlite, std::move(sqlite)}, {kPostgres, std::move(postgres)}};
}

void appendBaselineVersions(std::vector<Migration>& out);      // 1, 2
void appendAccountSearchVersions(std::vector<Migration>& out); // 3 to 12
void appendExtensionVersions(std::vector<Migration>& out);     // 13 to 19
void appendCoordinationVersions(std::vector<Migration>& out);  // 20 to 25

}  // namespace ferrowain::store::schema
