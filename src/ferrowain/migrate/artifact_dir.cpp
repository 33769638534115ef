/*
 * Names the artifact directory, foresees whether it can be made, and makes it, with one error
 * prefix for both steps.
 */
#include "ferrowain/migrate/artifact_dir.h"

#include "common/error.h"
#include "common/fs.h"
#include "common/messages.h"

namespace ferrowain::migrate {

// For example, "/data/snap.db" gives "/data/migrate-artifacts".
std::string artifactDirFor(const std::string& source) { return joinPath(dirName(source), "migrate-artifacts"); }

void foreseeArtifactDir(const std::string& dir) {
  withPrefix(msg::fill(msg::kArtifactDirPrefix, dir), [&] { foreseeMakeDirs(dir); });
}

void createArtifactDir(const std::string& dir, unsigned sourceMode) {
  withPrefix(msg::fill(msg::kArtifactDirPrefix, dir), [&] { makeDirs(dir, directoryModeFor(sourceMode)); });
}

}  // namespace ferrowain::migrate
