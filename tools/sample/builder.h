// Builds a sample database of the backend at the newest schema version,
// filled with realistic, referentially consistent rows. The same scale and
// seed always give the same file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ferrowain::sample {

struct SampleOptions {
  std::string out;
  int64_t scale = 1;  // 1 is about ten thousand rows; rows grow linearly
  uint64_t seed = 1;
};

struct SampleSummary {
  int64_t tables = 0;  // tables that hold rows
  int64_t rows = 0;
  int64_t bytes = 0;
};

// Writes the database to options.out, which must not exist; nothing is left
// at that path when building fails.
SampleSummary buildSample(const SampleOptions& options);

}  // namespace ferrowain::sample
