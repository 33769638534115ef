// Peak memory of each phase of a migration, for a database that holds very
// large values: the copy with COPY into empty tables, the post-copy counts,
// the verification (every table read in one locked snapshot, as migrate
// reads it), then the copy again with the per-row insert into tables that
// hold one row each, and its verification. The peak of each phase is the
// process's resident high-water mark, reset before the phase
// (/proc/self/clear_refs), so memory an earlier phase left behind (a
// connection's buffers, say) counts in the phases that follow; each phase's
// seconds are printed too.
//   bench_large_value_phases SOURCE.db DSN VALUE_BYTES
// DSN must name a fresh database (its schema is built by opening the store)
// on a server where the role may set session_replication_role (to thin the
// tables out for the per-row phase). Goal: every phase at most
// 3 x VALUE_BYTES + 64 MiB.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "checksum/chain.h"
#include "common/error.h"
#include "source/source.h"
#include "sql/quote.h"
#include "store/store.h"
#include "destination/locked_snapshot.h"
#include "destination/row_copy.h"
#include "destination/row_count.h"
#include "destination/target_scan.h"
#include "destination/target_table.h"

using namespace ferrowain;

namespace {

void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  if (!clear.flush()) throw Error("cannot reset the peak through /proc/self/clear_refs");
}

long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  throw Error("no VmHWM in /proc/self/status");
}

struct Bench {
  sql::SqliteDb src;
  sql::PgPool& db;
  std::vector<target::TargetTable> tables;
  std::vector<TableSum> sums;
  double valueBytes;
  bool allPass = true;

  template <class F>
  void phase(const char* name, F&& f) {
    resetPeak();
    auto start = std::chrono::steady_clock::now();
    f();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long peak = peakKiB();
    long goal = static_cast<long>(3 * valueBytes / 1024) + 65536;
    bool pass = peak <= goal;
    allPass = allPass && pass;
    std::printf("%-34s peak RSS %8ld KiB = %.2f x the value (goal <= %ld KiB): %s  %.2f s\n", name, peak,
                peak * 1024.0 / valueBytes, goal, pass ? "PASS" : "FAIL", seconds);
    std::fflush(stdout);
  }

  void copyAll() {
    sums.clear();
    for (const target::TargetTable& t : tables) sums.push_back(target::copyRowsWithChecksum(db, src, t));
  }
  void countAll() {
    for (std::size_t i = 0; i < tables.size(); ++i)
      if (target::targetRowCount(db, tables[i].name) != sums[i].count)
        throw Error(cat("table ", tables[i].name, ": count differs after the copy"));
  }
  void verifyAll() {
    std::vector<std::string> names;
    for (const target::TargetTable& t : tables) names.push_back(t.name);
    target::LockedSnapshot snapshot(db, names);
    for (std::size_t i = 0; i < tables.size(); ++i)
      if (!(target::targetScanOn(db, snapshot.conn(), names[i]) == sums[i])) throw Error(cat("table ", names[i], ": checksums differ"));
    snapshot.commit();
  }
  // Leaves each table its first row, so the next copy takes the per-row insert.
  void thinOut() {
    sql::PgPool::Lease c = db.acquire();
    c->exec("SET session_replication_role = replica");
    for (const target::TargetTable& t : tables) {
      std::string name = sql::quoteName(t.name);
      c->exec(cat("DELETE FROM ", name, " WHERE ctid <> (SELECT min(ctid) FROM ", name, ")"));
    }
    c->exec("RESET session_replication_role");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_large_value_phases SOURCE.db DSN VALUE_BYTES\n");
    return 2;
  }
  try {
    auto target = store::openPostgres(argv[2], "/tmp/bench-large-value-artifacts");
    Bench b{openSourceRO(argv[1]), target->db(), {}, {}, std::stod(argv[3])};
    for (const std::string& table : copyOrder())
      if (sqliteHasTable(b.src, table)) b.tables.push_back(target::readTargetTable(b.db, table));
    b.phase("copy (COPY into empty tables)", [&] { b.copyAll(); });
    b.phase("post-copy counts", [&] { b.countAll(); });
    b.phase("verification", [&] { b.verifyAll(); });
    b.thinOut();
    b.phase("copy (per-row insert)", [&] { b.copyAll(); });
    b.phase("verification after it", [&] { b.verifyAll(); });
    target->close();
    return b.allPass ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_large_value_phases: %s\n", e.what());
    return 1;
  }
}
