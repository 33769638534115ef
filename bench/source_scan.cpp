// Rows per second of the source scan alone (count and checksum over SQLite in
// key order) for every copy-order table of a database, without a server: the
// column list is the table's own columns in name order, the key its primary key.
//   bench_source_scan SOURCE.db
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "checksum/chain.h"
#include "common/error.h"
#include "source/source.h"
#include "source/source_scan.h"
#include "sql/sqlite.h"

using namespace ferrowain;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_source_scan SOURCE.db\n");
    return 2;
  }
  try {
    sql::SqliteDb src = openSourceRO(argv[1]);
    int64_t rows = 0;
    double seconds = 0;
    for (const std::string& table : copyOrder()) {
      if (!sqliteHasTable(src, table)) continue;
      std::vector<std::string> cols;
      std::vector<std::pair<int64_t, std::string>> pk;
      sql::SqliteStmt info = src.prepare(cat("PRAGMA table_info(\"", table, "\")"));
      while (info.step()) {
        std::string name(info.columnText(1));
        cols.push_back(name);
        if (info.columnInt(5) > 0) pk.emplace_back(info.columnInt(5), name);
      }
      std::sort(cols.begin(), cols.end());
      std::sort(pk.begin(), pk.end());
      std::vector<std::string> keys;
      for (auto& k : pk) keys.push_back(k.second);
      if (keys.empty()) keys = cols;
      auto start = std::chrono::steady_clock::now();
      TableSum s = sourceScan(src, table, cols, keys, {});
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      rows += s.count;
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("source scan: %lld rows in %.3f s, %.0f rows/s, peak RSS %ld KiB\n", static_cast<long long>(rows),
                seconds, static_cast<double>(rows) / seconds, ru.ru_maxrss);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_source_scan: %s\n", e.what());
    return 1;
  }
  return 0;
}
