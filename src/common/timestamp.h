// Timestamp text: UTC, RFC 3339, up to nine fractional digits with trailing
// zeros dropped (no fraction at a whole second), ending in "Z".
#pragma once

#include <chrono>
#include <string>

namespace ferrowain {

std::string formatISO(std::chrono::system_clock::time_point t);
std::string nowISO();

}  // namespace ferrowain
