// Rows per second of the three phases of a table's migration, over every
// table of a sample database: the source scan (count and checksum on SQLite),
// the copy into PostgreSQL, and the target scan. The target must be a fresh
// database; its schema is built by opening the store.
//   bench_migrate_phases SOURCE.db DSN
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "checksum/chain.h"
#include "common/error.h"
#include "source/source.h"
#include "source/source_scan.h"
#include "store/store.h"
#include "destination/row_copy.h"
#include "destination/target_scan.h"
#include "destination/target_table.h"

using namespace ferrowain;

namespace {

struct Phase {
  const char* name;
  int64_t rows = 0;
  double seconds = 0;
};

template <class F>
auto timed(Phase& p, F&& f) {
  auto start = std::chrono::steady_clock::now();
  auto result = f();
  p.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_migrate_phases SOURCE.db DSN\n");
    return 2;
  }
  try {
    sql::SqliteDb src = openSourceRO(argv[1]);
    auto target = store::openPostgres(argv[2], "/tmp/bench-migrate-artifacts");
    sql::PgPool& db = target->db();
    Phase scan{"source scan"}, copy{"copy"}, check{"target scan"};
    for (const std::string& table : copyOrder()) {
      if (!sqliteHasTable(src, table)) continue;
      target::TargetTable shape = target::readTargetTable(db, table);
      TableSum s = timed(scan, [&] { return sourceScan(src, table, shape.columns, shape.keys, shape.bools); });
      timed(copy, [&] {
        target::copyRows(db, src, shape);
        return 0;
      });
      TableSum t = timed(check, [&] { return target::targetScan(db, shape); });
      if (!(s == t)) throw Error(cat("table ", table, ": checksums differ"));
      scan.rows += s.count;
      copy.rows += s.count;
      check.rows += t.count;
    }
    target->close();
    for (const Phase& p : {scan, copy, check})
      std::printf("%-12s %10lld rows %8.2f s %12.0f rows/s\n", p.name, static_cast<long long>(p.rows), p.seconds,
                  p.rows / p.seconds);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS %ld KiB\n", ru.ru_maxrss);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_migrate_phases: %s\n", e.what());
    return 1;
  }
  return 0;
}
