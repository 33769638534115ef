// The backup command: freezes the live database into a snapshot file while
// the backend keeps running (the live counts and a page copy from one read of
// it, made compact by VACUUM INTO), proves the snapshot (integrity check, row
// count of every known table against the live file's), makes it durable and
// prints one line of success.
//
// The snapshot is never readable by more users than the live file, an
// existing path is never overwritten, and a missing source is refused rather
// than created.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ferrowain {

using TableCounts = std::vector<std::pair<std::string, int64_t>>;

// Throws "快照计数不符：<table> 源=<n> 快照=<m>" for the first table of the live
// counts whose snapshot count differs (a table missing from the snapshot
// counts as 0).
void compareCounts(const TableCounts& live, const TableCounts& snapshot);

}  // namespace ferrowain
