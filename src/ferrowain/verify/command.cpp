// The verify subcommand: proves, without writing anything, that a target
// holds exactly what a snapshot holds, and names the rows where it does not.
// Every table is read in one snapshot of the target shared by a few
// connections, each with a source handle of its own, largest tables first,
// so the run takes about the time of the largest table.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/digest.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/interrupt.h"
#include "common/json.h"
#include "common/messages.h"
#include "common/progress.h"
#include "common/timestamp.h"
#include "ferrowain/commands.h"
#include "ferrowain/flags.h"
#include "ferrowain/report.h"
#include "ferrowain/verify/table_check.h"
#include "source/source.h"
#include "source/source_file.h"
#include "destination/shared_snapshot.h"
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
    if (!force && now - lastDraw_ < std::chrono::milliseconds(200)) return;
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

// A reader: a target connection on the snapshot and a source handle, both
// used by one thread only.
struct Reader {
  std::unique_ptr<sql::PgConnection> own;  // empty when the leader reads
  sql::PgConnection* target = nullptr;
  sql::SqliteDb source;
};

struct Job {
  std::string table;
  int64_t sourceRows = 0;
  std::size_t slot = 0;  // its place in copy order
};

void runReader(Reader& r, const std::vector<Job>& jobs, std::atomic<std::size_t>& next, std::vector<TableCheck>& out,
               std::size_t limit, ReadersProgress& progress) {
  // A signal cancels the running statements (their tables fail); no further
  // table is started, and the command then reports the interruption.
  for (std::size_t i; !interrupt::requested() && (i = next.fetch_add(1)) < jobs.size();) {
    const Job& job = jobs[i];
    int64_t reported = 0;
    auto rowsRead = [&](int64_t rows) {
      progress.addRows(rows - reported);
      reported = rows;
    };
    try {
      out[job.slot] = verify::checkTable(*r.target, r.source, job.table, job.sourceRows, limit, rowsRead);
    } catch (const std::exception& e) {
      out[job.slot].table = job.table;
      out[job.slot].sourceRows = job.sourceRows;
      out[job.slot].error = e.what();
    }
    progress.tableDone();
  }
}

// Names of every table of the source, whether copied or not.
std::set<std::string> sourceTableNames(sql::SqliteDb& src) {
  std::set<std::string> names;
  sql::SqliteStmt st = src.prepare("SELECT name FROM sqlite_master WHERE type='table'");
  while (st.step()) names.insert(std::string(st.columnText(0)));
  return names;
}

Json sequenceRecord(const target::SequenceState& s) {
  Json j = Json::map();
  j.set("table", s.table);
  j.set("column", s.column);
  j.set("sequence", s.sequence);
  if (!s.error.empty()) {
    j.set("error", s.error);
  } else {
    j.set("next_value", Json(static_cast<long long>(s.nextValue)));
    j.set("max_value", Json(static_cast<long long>(s.maxValue)));
  }
  return j;
}

struct Survey {
  std::vector<target::TableRows> beyond;
  std::vector<target::SequenceState> sequences;
};

Survey surveyTarget(sql::PgConnection& leader, const std::set<std::string>& sourceTables,
                    const std::vector<std::string>& tables) {
  Survey s;
  s.beyond = target::tablesWithRowsBeyond(leader, sourceTables);
  s.sequences = target::sequenceStates(leader, tables);
  return s;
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
  std::future<FileDigest> digest =
      std::async(std::launch::async, [&] { return heldSourceSHA256(snap.file.get(), f.source); });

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
  std::unique_ptr<target::SharedSnapshot> snapshot(
      withPrefix(msg::kOpenTargetPrefix.text, [&] { return new target::SharedSnapshot(f.target); }));

  std::vector<Reader> readers;
  if (snapshot->joinable()) {
    for (std::size_t k = 0; k < std::min(kReaders, jobs.size()); ++k) {
      Reader r;
      try {
        r.own = snapshot->join();
      } catch (const Error&) {
        // A server at its connection limit: fewer readers (or the leader
        // alone), the same snapshot.
        break;
      }
      r.target = r.own.get();
      r.source = openSnapshotReader(f.source, snap.checked);
      readers.push_back(std::move(r));
    }
  }

  std::vector<TableCheck> checks(tables.size());
  std::atomic<std::size_t> next{0};
  ReadersProgress progress(line, jobs.size(), sourceRows);
  Survey survey;
  if (readers.empty()) {
    // One connection for everything, still one snapshot.
    Reader leader;
    leader.target = &snapshot->leader();
    leader.source = openSnapshotReader(f.source, snap.checked);
    runReader(leader, jobs, next, checks, f.limit, progress);
    survey = surveyTarget(snapshot->leader(), sourceTables, tables);
  } else {
    std::vector<std::thread> threads;
    for (Reader& r : readers)
      threads.emplace_back([&, rp = &r] { runReader(*rp, jobs, next, checks, f.limit, progress); });
    try {
      survey = surveyTarget(snapshot->leader(), sourceTables, tables);
    } catch (...) {
      for (std::thread& t : threads) t.join();
      throw;
    }
    for (std::thread& t : threads) t.join();
  }
  interrupt::throwIfRequested();
  std::string snapID = digest.get().sha256;
  line.clear();

  Json tableList = Json::list();
  std::size_t equal = 0, failed = 0;
  int64_t targetRows = 0;
  for (const TableCheck& c : checks) {
    tableList.push(c.toJson());
    if (!c.error.empty()) ++failed;
    else if (c.equal()) ++equal;
    if (c.error.empty()) targetRows += c.result.target.count;
  }
  std::size_t differ = checks.size() - equal - failed;
  Json beyond = Json::list();
  for (const target::TableRows& t : survey.beyond) {
    Json j = Json::map();
    j.set("table", t.table);
    if (t.error.empty()) j.set("rows", Json(static_cast<long long>(t.rows)));
    else j.set("error", t.error);
    beyond.push(std::move(j));
  }
  Json behind = Json::list(), unchecked = Json::list();
  std::size_t behindCount = 0, uncheckedCount = 0;
  for (const target::SequenceState& s : survey.sequences) {
    if (s.behind()) {
      behind.push(sequenceRecord(s));
      ++behindCount;
    } else if (!s.error.empty()) {
      unchecked.push(sequenceRecord(s));
      ++uncheckedCount;
    }
  }
  bool allEqual = differ == 0 && failed == 0 && survey.beyond.empty() && behindCount == 0;

  Json summary = Json::map();
  summary.set("tables", Json(static_cast<long long>(checks.size())));
  summary.set("tables_equal", Json(static_cast<long long>(equal)));
  summary.set("tables_differ", Json(static_cast<long long>(differ)));
  summary.set("tables_failed", Json(static_cast<long long>(failed)));
  summary.set("source_rows", Json(static_cast<long long>(sourceRows)));
  summary.set("target_rows", Json(static_cast<long long>(targetRows)));
  summary.set("target_only_tables", Json(static_cast<long long>(survey.beyond.size())));
  summary.set("sequences_behind", Json(static_cast<long long>(behindCount)));
  summary.set("sequences_unchecked", Json(static_cast<long long>(uncheckedCount)));
  summary.set("equal", allEqual);

  Json report = Json::map();
  report.set("command", "verify");
  report.set("source_snapshot_id", snapID);
  report.set("source_schema_version", Json(static_cast<long long>(srcVersion)));
  report.set("started_at", startedAt);
  report.set("finished_at", nowISO());
  report.set("tables", std::move(tableList));
  report.set("target_only_tables", std::move(beyond));
  report.set("sequences_behind", std::move(behind));
  report.set("sequences_unchecked", std::move(unchecked));
  report.set("summary", std::move(summary));
  writeReport(report, f.out);

  if (!allEqual)
    throw Error(msg::fill(msg::kVerifyFailed, differ, failed, survey.beyond.size(), behindCount));
}

}  // namespace ferrowain
