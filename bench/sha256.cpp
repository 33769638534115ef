// Hashes one file with fileSHA256 (the routine behind the snapshot id, the
// inventory hash and the artifact manifest) and prints its throughput and
// the process's peak resident memory, which must not grow with the file.
//
//   bench_sha256 FILE [REPEAT]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/digest.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_sha256 FILE [REPEAT]\n");
    return 2;
  }
  std::string path = argv[1];
  int repeat = argc > 2 ? std::atoi(argv[2]) : 1;
  double best = 0;
  ferrowain::FileDigest d;
  try {
    for (int i = 0; i < repeat; ++i) {
      auto start = std::chrono::steady_clock::now();
      d = ferrowain::fileSHA256(path);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      double mbps = static_cast<double>(d.bytes) / 1e6 / secs;
      if (mbps > best) best = mbps;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sha256: %s\n", e.what());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("fileSHA256 %s  %lld bytes  %.1f MB/s  peak RSS %.1f MiB\n", d.sha256.c_str(),
              static_cast<long long>(d.bytes), best, static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
