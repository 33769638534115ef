// Damage a test puts into a snapshot file, the way a failing disk would:
// SQLite's own page map (dbstat) says where a b-tree's pages are.
#pragma once

#include <string>

namespace ferrowain::testing {

// A middle leaf page of the named b-tree overwritten with bytes no page holds.
void overwritePage(const std::string& path, const std::string& btree);

// One entry of an index made to point at a row that does not exist (its
// row id becomes 32752); every page stays well formed, so only a check that
// compares the index with its table, or a read through it, sees it.
void pointEntryNowhere(const std::string& path, const std::string& index);

}  // namespace ferrowain::testing
