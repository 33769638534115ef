// The ordered registry of the backend's schema migrations.
//
// Each entry brings a database from the previous version to its own, with
// one statement list per SQL dialect ("sqlite", "postgres") for the way up
// and one for the way down. Versions run 1..25, strictly ascending; every up
// list is non-empty; version 1 (the baseline) has no down lists at all.
// Statements carry no "?" and no closing semicolon, so the runner can pass
// them through placeholder rewriting unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ferrowain::store {

struct Migration { int64_t version; std::string name; std::map<std::string, std::vector<std::string>> up, down; };

const std::vector<Migration>& migrations();   // the 25 versions, built once, never changed

}  // namespace ferrowain::store
