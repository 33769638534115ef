// Sample databases of the backend's schema, made by the ferrowain-sample
// builder, for tests that need a real source file.
#pragma once

#include <string>

namespace ferrowain::testing {

// Whether something (a file, a link, a directory) is at path.
bool fileExists(const std::string& path);

bool sampleBuilderPresent();

// Writes a sample database at path; throws when the builder fails.
void buildSample(const std::string& path, int scale = 1, int seed = 1);

// One sample database per (scale, seed) for the whole test program, built on
// first use; tests copy it rather than change it.
const std::string& cachedSample(int scale, int seed);

}  // namespace ferrowain::testing
