// plan --from: every check catch-up makes before it writes, made the same
// way and refused with the same line, and nothing written or locked; then
// what a catch-up would do: apply the change or prove one applied before,
// and per table the rows it would insert, update and delete.
#pragma once

#include <string>

namespace ferrowain::catchup {

struct PlanRequest {
  std::string from, source, target, migrationID, out;
};

void planCatchUp(const PlanRequest& r);

}  // namespace ferrowain::catchup
