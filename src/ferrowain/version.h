// `ferrowain version`: what an operator quotes in a bug report, the tool's
// own version and commit and the libraries it actually runs with (the shared
// libraries on the host, not the headers it was built against).
#pragma once

#include <string>
#include <vector>

namespace ferrowain {

// "ferrowain 0.1.0 (commit …)" (no commit part when not built from a
// checkout), then one line each for SQLite, libpq and OpenSSL.
std::string versionText();
// libpq's version number as text: 150010 is "15.10", 90624 is "9.6.24".
std::string libpqVersionText(int number);

void cmdVersion(const std::vector<std::string>& args);

}  // namespace ferrowain
