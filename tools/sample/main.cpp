// ferrowain-sample --out PATH [--scale N] [--seed S]
//
// Writes a SQLite database of the backend's schema at the newest version,
// filled with realistic rows, for tests, demos and benchmarks of the
// migration. Exit status: 0 done, 1 failure, 2 bad usage.
#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "builder.h"

namespace {

// Turns the command line into options, has the sample database built from them and prints a
// summary. Arguments are checked in full before the build starts, so a usage error writes no
// database. Exceptions from the build are reported on stderr and become exit status 1.
constexpr const char* kUsage =
    "usage: ferrowain-sample --out PATH [--scale N] [--seed S]\n"
    "  --out PATH   the database file to write (must not exist)\n"
    "  --scale N    size factor, 1 to 10000 (default 1: about ten thousand rows)\n"
    "  --seed S     seed of the generator, 0 to 18446744073709551615 (default 1)\n";

// Returns the exit status so that main() can report and leave in one statement.
int usageError(const std::string& message) {
  std::fprintf(stderr, "ferrowain-sample: %s\n%s", message.c_str(), kUsage);
  return 2;
}

template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "12x" fails, as do a leading space or plus sign, a value
  // too large for T, and a minus sign for an unsigned T.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  ferrowain::sample::SampleOptions options;
  bool haveOut = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // -name, --name, with the value as the next argument or after "=".
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // The two-dash test must come first, since "--out" also starts with one dash and would be left
    // as "-out".
    if (name.rfind("--", 0) == 0) name.remove_prefix(2);
    else if (name.rfind("-", 0) == 0) name.remove_prefix(1);
    else return usageError("unexpected argument " + std::string(arg));
    // Splits at the first equals sign, so "--out=a=b" names the file "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != "out" && name != "scale" && name != "seed") return usageError("unknown flag " + std::string(arg));
    if (!value) {
      if (i + 1 >= argc) return usageError("flag needs a value: " + std::string(arg));
      // The next argument is taken as it stands, even with a leading dash, and skipped by the
      // loop.
      value = argv[++i];
    }
    if (name == "out") {
      if (value->empty()) return usageError("--out must name a file");
      options.out = std::string(*value);
      haveOut = true;
    } else if (name == "scale") {
      auto n = parseNumber<int64_t>(*value);
      if (!n || *n < 1 || *n > 10000) return usageError("--scale must be an integer from 1 to 10000");
      options.scale = *n;
    } else {
      auto n = parseNumber<uint64_t>(*value);
      if (!n) return usageError("--seed must be a non-negative integer");
      options.seed = *n;
    }
  }
  if (!haveOut) return usageError("--out is required");
  try {
    auto summary = ferrowain::sample::buildSample(options);
    std::printf("ferrowain-sample: wrote %s: %lld rows in %lld tables, %lld bytes\n", options.out.c_str(),
                static_cast<long long>(summary.rows), static_cast<long long>(summary.tables),
                static_cast<long long>(summary.bytes));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ferrowain-sample: %s\n", e.what());
    return 1;
  }
}
