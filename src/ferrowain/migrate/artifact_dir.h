// The store's artifact directory, which migrate creates beside the snapshot
// before the schema step. A snapshot often sits on read-only backup storage:
// the directory that cannot be made there is refused with a line naming it
// and the cause, never taken for a failure of the target.
#pragma once

#include <string>

namespace ferrowain::migrate {

// "migrate-artifacts" in the directory of the source path as given.
std::string artifactDirFor(const std::string& source);

// Refuses, with createArtifactDir's line, a directory that could not be
// created; creates nothing (plan, and migrate before anything is written).
// "工件目录 <dir> 无法创建：mkdir <path>: <cause>".
void foreseeArtifactDir(const std::string& dir);

// Creates the directory (and missing parents) or fails with that line. The
// artifacts describe the snapshot's rows, so a directory made here is no
// wider than the snapshot: the directory bits matching sourceMode, before
// the umask. One that is there keeps its mode.
void createArtifactDir(const std::string& dir, unsigned sourceMode);

}  // namespace ferrowain::migrate
