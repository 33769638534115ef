// Streams a generated result of ROWS rows (an integer and a 100-byte text
// per row) through PgConnection::query and prints the rows read, the rate
// and the process's peak resident memory, which must not grow with ROWS.
//
//   bench_pg_stream DSN [ROWS]      (ROWS defaults to 4000000)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "sql/pg_connection.h"

using namespace ferrowain;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_pg_stream DSN [ROWS]\n");
    return 2;
  }
  int64_t rows = argc > 2 ? std::atoll(argv[2]) : 4000000;
  try {
    auto conn = sql::PgConnection::connect(argv[1]);
    auto start = std::chrono::steady_clock::now();
    auto stream = conn->query("SELECT x, repeat('v', 100) FROM generate_series(1, $1::bigint) x",
                              {sql::Value::integer(rows)});
    std::vector<sql::Value> row;
    int64_t n = 0, sum = 0;
    std::size_t bytes = 0;
    while (stream->next(row)) {
      ++n;
      sum += row[0].i;
      bytes += row[1].s.size();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (n != rows || sum != rows * (rows + 1) / 2) {
      std::fprintf(stderr, "bench_pg_stream: read %lld rows, sum %lld\n", static_cast<long long>(n),
                   static_cast<long long>(sum));
      return 1;
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("stream %lld rows (%.0f MB of text)  %.0f rows/s  peak RSS %.1f MiB\n", static_cast<long long>(n),
                static_cast<double>(bytes) / 1e6, static_cast<double>(n) / secs,
                static_cast<double>(ru.ru_maxrss) / 1024.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pg_stream: %s\n", e.what());
    return 1;
  }
  return 0;
}
