// Statement lists of the registry that are shared between the two dialects
// or referred to by name elsewhere. They are plain data, initialised before
// main; the registry (built on first use) copies them into its entries.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ferrowain::store {

using StatementList = std::vector<std::string>;
using DialectStatements = std::map<std::string, StatementList>;

extern const StatementList migV3Up;      // version 3, both dialects
extern const StatementList migV3Down;
extern const StatementList migV4PGUp;    // version 4, PostgreSQL only
extern const StatementList migV4PGDown;
extern const DialectStatements migV5Up;  // version 5, the whole up map
extern const StatementList migV5Down;    // version 5, both dialects
extern const StatementList v16Up;        // version 16, both dialects
extern const StatementList v16Down;
extern const StatementList v17Up;        // version 17, both dialects
extern const StatementList v17Down;

}  // namespace ferrowain::store
