/*
 * Splits a clock reading into whole seconds, broken down as UTC, and a nanosecond remainder,
 * printed as a trimmed fraction.
 */
#include "common/timestamp.h"

#include <cstdio>
#include <ctime>

namespace ferrowain {

std::string formatISO(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1.5 s gives
  // -1 and -500000000, turned here into -2 and 500000000.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    char f[16];
    // Nine padded digits keep leading zeros in place: 50000000 becomes 050000000, then ".05".
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (!fs.empty() && fs.back() == '0') fs.pop_back();
    out += "." + fs;
  }
  out += "Z";
  return out;
}

std::string nowISO() { return formatISO(std::chrono::system_clock::now()); }

}  // namespace ferrowain
