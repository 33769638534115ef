/*
 * Runs an external builder program to make sample databases and remembers one result per scale and
 * seed, so each combination is built once per process. The remembered files sit in a temporary
 * directory that lives until the program exits.
 */
#include "support/sample_db.h"

#include <sys/stat.h>

#include <map>
#include <stdexcept>
#include <utility>

#include "support/process.h"
#include "support/temp_dir.h"

namespace ferrowain::testing {

bool fileExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

bool sampleBuilderPresent() { return fileExists(FERROWAIN_SAMPLE_BIN); }

void buildSample(const std::string& path, int scale, int seed) {
  ProcessResult r = runProcess(
      {FERROWAIN_SAMPLE_BIN, "--out", path, "--scale", std::to_string(scale), "--seed", std::to_string(seed)});
  if (r.status != 0) throw std::runtime_error("ferrowain-sample failed: " + r.err);
}

const std::string& cachedSample(int scale, int seed) {
  static TempDir cache;
  static std::map<std::pair<int, int>, std::string> built;
  auto key = std::make_pair(scale, seed);
  auto it = built.find(key);
  if (it != built.end()) return it->second;
  std::string path = cache.file("sample-" + std::to_string(scale) + "-" + std::to_string(seed) + ".db");
  buildSample(path, scale, seed);
  // A failed build throws before this point, so nothing is remembered and the next call tries
  // again. Map entries do not move, so references returned earlier stay valid.
  return built.emplace(key, path).first->second;
}

}  // namespace ferrowain::testing
