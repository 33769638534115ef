// Seconds of the data check (what plan and migrate read before the schema
// step) on a snapshot, with 1 and N readers, without a server.
//   bench_data_check SNAPSHOT.db [JOBS]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/error.h"
#include "ferrowain/migrate/data_check.h"
#include "source/source.h"
#include "store/schema/enforced_rules.h"

using namespace ferrowain;

// Opens a frozen snapshot, keeps the copyOrder tables it holds, times one latestEnforcedRules
// call, then runs checkSnapshotData over those tables four times. Refused and uncertain rows are
// only counted and printed, so they leave the exit status at 0; an exception gives 1, a wrong
// argument count 2.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bench_data_check SNAPSHOT.db [JOBS]\n");
    return 2;
  }
  try {
    std::string path = argv[1];
    int jobs = argc == 3 ? std::stoi(argv[2]) : 4;
    FrozenSnapshot snap = openFrozenSnapshot(path);
    std::vector<std::string> tables;
    for (const std::string& t : copyOrder())
      if (sqliteHasTable(snap.db, t)) tables.push_back(t);
    auto rulesStart = std::chrono::steady_clock::now();
    store::latestEnforcedRules();
    std::printf("rules from the registry: %.3f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - rulesStart).count());
    // JOBS 8 gives runs with 1, 8, 1 and 8 readers; the second pair repeats the first after the
    // file has been read once, so cold-cache cost shows as a gap between equal runs.
    for (int j : {1, jobs, 1, jobs}) {
      auto start = std::chrono::steady_clock::now();
      migrate::DataProblems found = migrate::checkSnapshotData(
          snap.db, [&] { return openSnapshotReader(path, snap.checked); }, tables, migrate::DataCheckOptions{j, 10, true, 8192});
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("data check, %d reader(s): %.3f s, %lld rows refused, %lld uncertain\n", j, s,
                  static_cast<long long>(found.refused()), static_cast<long long>(found.uncertain()));
    }
    // This peak spans the whole process, all four runs included, so it cannot be tied to one
    // reader count.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS %ld KiB\n", ru.ru_maxrss);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_data_check: %s\n", e.what());
    return 1;
  }
  return 0;
}
