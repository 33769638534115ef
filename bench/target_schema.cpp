// Builds the backend schema in an empty PostgreSQL database by opening the
// target store exactly as migrate does (advisory lock, every schema version
// in one transaction), and prints how long that took. The harness uses it
// for the schema step of the limits and to prepare the database into which
// plain COPY loads the same rows.
//   bench_target_schema DSN ARTIFACTS_DIR
#include <chrono>
#include <cstdio>
#include <exception>

#include "store/store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_target_schema DSN ARTIFACTS_DIR\n");
    return 2;
  }
  try {
    auto start = std::chrono::steady_clock::now();
    auto target = ferrowain::store::openPostgres(argv[1], argv[2]);
    target->close();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("schema %.3f s\n", secs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_target_schema: %s\n", e.what());
    return 1;
  }
  return 0;
}
