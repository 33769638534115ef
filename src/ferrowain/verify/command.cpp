// The verify subcommand: proves, without writing anything, that a target
// holds exactly what a snapshot holds, and names the rows where it does not.
// Every table is read in one snapshot of the target shared by a few
// connections, each with a source handle of its own, largest tables first,
// so the run takes about the time of the largest table.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "common/digest.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/interrupt.h"
#include "common/json.h"
#include "common/messages.h"
#include "common/progress.h"
#include "common/timestamp.h"
#include "common/worker_group.h"
#include "ferrowain/commands.h"
#include "ferrowain/flags.h"
#include "ferrowain/report.h"
#include "ferrowain/verify/table_check.h"
#include "ferrowain/verify/verify_report.h"
#include "source/source.h"
#include "source/source_file.h"
#include "destination/snapshot_readers.h"
#include "destination/target_survey.h"

namespace ferrowain {

namespace {

using verify::TableCheck;

// Connections reading tables at once: enough to hide the largest table
// behind the others, few enough for a shared server.
constexpr std::size_t kReaders = 4;
constexpr std::size_t kDefaultLimit = 10;

struct VerifyFlags {
  std::string source, target, out;
  std::size_t limit = kDefaultLimit;
};

VerifyFlags parseFlags(const std::vector<std::string>& args) {
  FlagSet fs("verify");
  fs.define("source", msg::kHelpVerifySource.text);
  fs.define("target", msg::kHelpVerifyTarget.text);
  fs.define("out", msg::kHelpOut.text);
  fs.define("limit", msg::kHelpVerifyLimit.text);
  fs.require({"source", "target"}, msg::kRequiredSourceTarget.text);
  fs.parse(args);
  VerifyFlags f{fs.get("source"), fs.get("target"), fs.get("out")};
  const std::string& limit = fs.get("limit");
  if (!limit.empty()) {
    bool digits = limit.size() <= 9 && std::all_of(limit.begin(), limit.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) fs.usageError(msg::fill(msg::kLimitInvalid, quoteText(limit)));
    f.limit = std::stoul(limit);
  }
  return f;
}

// The status line of all readers together: tables done and source rows read
// of all. Readers report from their threads; drawing is serialised here.
class ReadersProgress {
 public:
  ReadersProgress(ProgressLine& line, std::size_t tables, int64_t rows)
      : line_(line), tables_(tables), rows_(rows), start_(std::chrono::steady_clock::now()) {
    draw(true);
  }
  void addRows(int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    done_ += n;
    draw(false);
  }
  void tableDone() {
    std::lock_guard<std::mutex> lock(mu_);
    ++tablesDone_;
    draw(true);
  }

 private:
  void draw(bool force) {
    if (!line_.enabled()) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - lastDraw_ < std::chrono::milliseconds(200) && !line_.resizePending()) return;
    lastDraw_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    line_.show(progressText(msg::fill(msg::kVerifyingTables, tablesDone_, tables_), done_, rows_, seconds));
  }

  std::mutex mu_;
  ProgressLine& line_;
  std::size_t tables_, tablesDone_ = 0;
  int64_t rows_, done_ = 0;
  std::chrono::steady_clock::time_point start_, lastDraw_;
};

struct Job {
  std::string table;
  int64_t sourceRows = 0;
  std::size_t slot = 0;  // its place in copy order
};

// One table on one reader: its own failures are kept in its check.
void checkJob(sql::PgConnection& target, sql::SqliteDb& source, const Job& job, TableCheck& out, std::size_t limit,
              ReadersProgress& progress) {
  int64_t reported = 0;
  auto rowsRead = [&](int64_t rows) {
    progress.addRows(rows - reported);
    reported = rows;
  };
  try {
    out = verify::checkTable(target, source, job.table, job.sourceRows, limit, rowsRead);
  } catch (const std::exception& e) {
    out.table = job.table;
    out.sourceRows = job.sourceRows;
    out.error = e.what();
    out.unchecked = true;
  }
  progress.tableDone();
}

// Names of every table of the source, whether copied or not.
std::set<std::string> sourceTableNames(sql::SqliteDb& src) {
  std::set<std::string> names;
  sql::SqliteStmt st = src.prepare("SELECT name FROM sqlite_master WHERE type='table'");
  while (st.step()) names.insert(std::string(st.columnText(0)));
  return names;
}

}  // namespace

void cmdVerify(const std::vector<std::string>& args) {
  VerifyFlags f = parseFlags(args);
  ProgressLine line;
  refuseReportOverSource(f.out, f.source);

  // One state of the snapshot for the whole command, whatever happens beside it.
  FrozenSnapshot snap = openFrozenSnapshot(f.source);
  sql::SqliteDb& src = snap.db;
  int64_t srcVersion = sourceSchemaVersion(src);
  std::string startedAt = nowISO();
  // The snapshot's hash is read beside the tables' scans.
  FileDigest digest;
  WorkerGroup hashing;
  hashing.start([&] { digest = heldSourceSHA256(snap.file.get(), f.source); });

  line.show(msg::kCountingSource.text);
  std::vector<Job> jobs;
  std::vector<std::string> tables;
  int64_t sourceRows = 0;
  for (const auto& [table, rows] : sqliteTableCounts(src)) {
    jobs.push_back({table, rows, tables.size()});
    tables.push_back(table);
    sourceRows += rows;
  }
  std::set<std::string> sourceTables = sourceTableNames(src);
  // Largest first: the longest table starts at once and the small ones fill
  // the other readers meanwhile.
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.sourceRows > b.sourceRows; });

  line.show(msg::kConnectingTarget.text);
  sql::PgPool pool(f.target, sql::PoolLimits{static_cast<int64_t>(kReaders) + 1, static_cast<int64_t>(kReaders) + 1,
                                             std::chrono::seconds(0), std::chrono::seconds(0)});
  std::unique_ptr<target::SnapshotReaders> snapshot(withPrefix(msg::kOpenTargetPrefix.text, [&] {
    return new target::SnapshotReaders(pool, std::min(kReaders, jobs.size()), target::JoinFailure::ReadWithFewer);
  }));
  // A source handle per reader (a SQLite handle is used by one thread), or
  // one for the leader reading alone.
  std::vector<sql::SqliteDb> sources;
  for (std::size_t k = 0; k < std::max<std::size_t>(snapshot->size(), 1); ++k)
    sources.push_back(openSnapshotReader(f.source, snap.checked));

  verify::Findings found;
  found.checks.resize(tables.size());
  ReadersProgress progress(line, jobs.size(), sourceRows);
  // A signal cancels the running statements (their tables fail); no further
  // table is started, and the command then reports the interruption.
  snapshot->read(
      jobs.size(),
      [&](std::size_t reader, sql::PgConnection& conn, std::size_t i) {
        checkJob(conn, sources[reader], jobs[i], found.checks[jobs[i].slot], f.limit, progress);
      },
      [&] {
        // The tables left empty are not "beyond the source" even where the
        // source lacks them: they have a check of their own.
        std::set<std::string> known = sourceTables;
        known.insert(leftEmptyTables().begin(), leftEmptyTables().end());
        found.beyond = target::tablesWithRowsBeyond(snapshot->leader(), known);
        found.leftBehind = target::rowsInTablesLeftEmpty(snapshot->leader(), f.limit, false);
        found.sequences = target::sequenceStates(snapshot->leader(), tables);
      });
  hashing.join();
  found.snapshotID = digest.sha256;
  found.schemaVersion = srcVersion;
  found.startedAt = startedAt;
  found.sourceRows = sourceRows;
  line.clear();

  verify::Tally tally = verify::tally(found);
  writeReport(verify::verifyReport(found, tally, nowISO()), f.out, reportModeFor(f.source));
  if (tally.differs()) throw Error::finding(verify::verifyFailure(tally));
  if (tally.incomplete()) throw Error(verify::verifyIncomplete(tally));
}

}  // namespace ferrowain
