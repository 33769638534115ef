// The order in which several workers take tables: a table starts only when
// every table it references by foreign key has finished (its rows must be
// there for the key checks), and among the tables ready the one earliest in
// copy order goes first. On the first failure no table starts any more,
// the tables in flight are told to stop, and once they have the failure is
// rethrown.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ferrowain::migrate {

using ForeignKeyParents = std::map<std::string, std::set<std::string>>;

struct ScheduleHooks {
  // Runs table `table` (an index into the list) on worker `worker`.
  std::function<void(std::size_t worker, std::size_t table)> run;
  // Called once, right after the first failure: from the failing worker, or
  // from the caller when a worker's thread could not be created.
  std::function<void()> stopInFlight;
  // Called under the schedule's lock whenever a table starts or finishes.
  std::function<void(std::size_t finished, std::size_t running)> changed;
};

// tables in copy order; parents outside the list and a table's reference to
// itself are ignored. Should the references form a cycle, its tables go in
// copy order, one at a time.
void runScheduled(const std::vector<std::string>& tables, const ForeignKeyParents& parents, int workers,
                  const ScheduleHooks& hooks);

}  // namespace ferrowain::migrate
