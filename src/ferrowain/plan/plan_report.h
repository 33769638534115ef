// What plan found, gathered before anything is shown, so that the text on
// standard output and the JSON report of --out say the same things.
//
// A fact a check adds: a member of PlanFacts (filled by the check in
// command.cpp), its key in planReport(), its line in planText() when the
// operator should read it there, and its row in the README's and the
// manual's tables of the plan report's keys (a test compares the keys a
// report holds with those tables).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "ferrowain/migrate/data_check.h"

namespace ferrowain::plan {

// One table a migrate would take, in copy order.
struct TablePlan {
  std::string table;
  int64_t sourceRows = 0;
  bool confirmed = false;  // recorded as done: confirmed against the snapshot, not copied
};

// A table of the backend a migrate leaves empty on purpose, with the rows the
// snapshot holds in it (which will not move).
struct LeftEmpty {
  std::string table;
  int64_t sourceRows = 0;
};

// The target as the checks found it; absent when a refusal came first.
struct TargetFacts {
  bool empty = false;                    // nothing in its current schema
  std::vector<int64_t> schemaVersions;   // what its schema_migrations records
  std::vector<int64_t> pendingVersions;  // what the schema step would apply
  bool trgmInstalled = false;            // else the schema step would create it
};

enum class Migration { NotJudged, New, Resume };

struct PlanFacts {
  std::string source;
  std::string migrationID;  // empty: not given, the guard is not asked
  // The snapshot, known once it is opened.
  std::string snapshotID;
  std::optional<int64_t> sourceVersion;
  std::optional<TargetFacts> target;
  Migration migration = Migration::NotJudged;
  int jobs = 1;          // the --jobs a migrate would be given
  int connections = 0;   // what such a run holds at once, all opened; 0 until checked
  std::vector<TablePlan> tables;
  std::vector<LeftEmpty> leftEmpty;  // those the snapshot has
  // The rows of the snapshot the target would refuse; absent when a refusal
  // came before the data check.
  std::optional<migrate::DataProblems> data;
  // Every refusal found, each the line the command prints for it (without
  // the "ferrowain: " prefix). None: a migrate would start.
  std::vector<std::string> problems;

  bool refused() const { return !problems.empty(); }
  std::size_t tablesDone() const;
};

// The report of --out: a map, keys in byte order (see the README's table).
Json planReport(const PlanFacts& facts, const std::string& generatedAt);

// What a migrate would do, for standard output; for a plan that was not
// refused, or refused for rows of its data only, which it lists (any other
// refusal is the command's one line on standard error).
std::string planText(const PlanFacts& facts);

}  // namespace ferrowain::plan
