#include "ferrowain/backup.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>

#include "common/digest.h"
#include "common/error.h"
#include "common/os_error.h"
#include "common/fs.h"
#include "common/interrupt.h"
#include "common/messages.h"
#include "common/printable.h"
#include "common/progress.h"
#include "ferrowain/commands.h"
#include "ferrowain/flags.h"
#include "ferrowain/report.h"
#include "source/source.h"
#include "source/source_file.h"
#include "sql/sqlite.h"

namespace ferrowain {

namespace {

Error existsError(const std::string& out) { return Error(msg::fill(msg::kSnapshotExists, out)); }

// The snapshot must not be the live file itself. Only the source's links are
// resolved; the output is compared lexically (it should not exist yet). Nor
// may it be one of the live file's journals: SQLite would take the snapshot
// for its log and delete it on close, after the success line. (Whatever
// exists at the output path is refused as existing, next.)
void refuseSameFile(const std::string& source, const std::string& out) {
  char buf[PATH_MAX];
  if (::realpath(source.c_str(), buf) == nullptr) return;  // a missing source is refused later
  struct stat st {};
  bool outExists = ::lstat(out.c_str(), &st) == 0;
  if (absolutePath(buf) == absolutePath(out) || (!outExists && namesSourceOrCompanion(out, source)))
    throw Error(msg::fill(msg::kSnapshotIsSource));
}

// Anything at the output path is refused, a dangling link included (lstat,
// not stat): writing through it would create a file somewhere the operator
// did not name.
void refuseExisting(const std::string& out) {
  struct stat st {};
  if (::lstat(out.c_str(), &st) == 0) throw existsError(out);
}

// SQLite reads a name beginning with "file:" as a URI; "./" keeps it the
// plain relative path that the checks above looked at.
std::string plainFileName(const std::string& path) {
  if (path.size() >= 5 && ::strncasecmp(path.c_str(), "file:", 5) == 0) return "./" + path;
  return path;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string baseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The snapshot while no verdict has been reached on it: a file of this run
// beside --out, named "<name>.<random>.partial", with the live file's
// permission bits from the start (VACUUM INTO would create it as 0644).
// Only publish() gives it the asked name, never over an existing file; a
// run that ends without publishing removes it, and a killed run leaves a
// file whose name says what it is and that no later run trips over.
class PartialSnapshot {
 public:
  PartialSnapshot(const std::string& out, mode_t mode) : out_(out) {
    int fd = createUniqueFile(dirName(out), baseName(out) + ".", ".partial", mode, path_);
    if (fd < 0) throw osError("open", out, errno);
    UniqueFd owned(fd);
    // The live file's own bits are the ones the backend's users expect.
    if (::fchmod(owned.get(), mode) != 0) {
      int err = errno;
      discard();
      throw osError("chmod", out, err);
    }
    owned.close(path_);
  }
  ~PartialSnapshot() {
    if (!published_) discard();
  }
  PartialSnapshot(const PartialSnapshot&) = delete;
  PartialSnapshot& operator=(const PartialSnapshot&) = delete;

  const std::string& path() const { return path_; }

  // Syncs the snapshot, moves it to the asked name and syncs the directory,
  // so the name appears only for a complete file and survives a crash.
  void publish() {
    syncFileAndDir(path_);
    if (int err = renameNoReplace(path_, out_); err != 0) {
      if (err == EEXIST) throw existsError(out_);
      throw osError("rename", out_, err);
    }
    published_ = true;
    syncDir(dirName(out_));
  }

 private:
  void discard() {
    ::unlink(path_.c_str());
    ::unlink((path_ + "-journal").c_str());
  }

  std::string out_, path_;
  bool published_ = false;
};

// Neither schema_migrations nor a known table: an empty file, or another
// program's database, whose backup would be a success line for nothing. A
// file SQLite cannot read at all is left to VACUUM INTO, whose message says
// what it met.
void refuseForeignSource(sql::SqliteDb& live, const std::string& source) {
  bool backend = true;
  try {
    backend = isBackendDatabase(live);
  } catch (const Error&) {
  }
  if (!backend) throw Error(msg::fill(msg::kNotBackendDatabase, source));
}

struct Verdict {
  FileDigest digest;
  std::size_t tables = 0;  // tables counted in the live file
};

// The live file's read transaction: its first read takes SQLite's read lock
// (waiting up to 30 s for the backend's), and every read after it sees that
// one state until end() or the object goes.
class LiveRead {
 public:
  explicit LiveRead(sql::SqliteDb& live) : live_(live) {
    live_.exec("BEGIN");
    open_ = true;
    withPrefix(msg::kVacuumIntoPrefix.text, [&] { live_.queryInt("SELECT COUNT(*) FROM sqlite_master"); });
  }
  ~LiveRead() {
    try {
      end();
    } catch (const Error&) {
    }
  }
  LiveRead(const LiveRead&) = delete;
  LiveRead& operator=(const LiveRead&) = delete;
  // Ends the read, so the backend's checkpoints are no longer held back.
  void end() {
    if (!open_) return;
    open_ = false;
    live_.exec("ROLLBACK");
  }

 private:
  sql::SqliteDb& live_;
  bool open_ = false;
};

// The snapshot as VACUUM INTO writes it, of exactly the state live's read
// transaction sees: VACUUM INTO cannot run inside a transaction, so the
// pages of that state are copied first (SQLite's online backup, beside
// the asked name) and the compact file is made from that copy.
void freezeInto(sql::SqliteDb& live, LiveRead& read, const std::string& out, mode_t mode, const std::string& into) {
  PartialSnapshot pages(out, mode);
  try {
    {
      sql::SqliteDb copy = sql::SqliteDb::open(pages.path(), sql::SqliteDb::Mode::Create);
      // A file no one else sees, thrown away after: no journal, no syncs.
      copy.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
      sql::copyPages(live, copy);
    }
    read.end();
    sql::SqliteDb copy = sql::SqliteDb::open(pages.path(), sql::SqliteDb::Mode::PrivateReadOnly);
    sql::SqliteStmt st = copy.prepare("VACUUM INTO ?");
    st.bind(1, plainFileName(into));
    st.step();
  } catch (const Error& e) {
    // SQLite may name the files it wrote; the operator asked for --out.
    std::string text = replaceAll(replaceAll(e.what(), pages.path(), out), into, out);
    throw rewrapped(e, cat(msg::kVacuumIntoPrefix.text, text));
  }
}

// The live file's counts in the state the snapshot is copied from. A count
// that fails is reported where the counts are compared, after the snapshot
// is written, so that the operator has it to look at, as for any other
// failed proof.
struct LiveCounts {
  TableCounts counts;
  std::exception_ptr failure;
};

LiveCounts countLive(sql::SqliteDb& live) {
  LiveCounts c;
  try {
    c.counts = sqliteTableCounts(live);
  } catch (const Error&) {
    c.failure = std::current_exception();
  }
  return c;
}

// What the snapshot must prove before it is reported: integrity, then the
// count of every known table against the live file's counts in the state
// it was copied from; then its digest.
Verdict verifySnapshot(const LiveCounts& live, const std::string& path, ProgressLine& progress) {
  sql::SqliteDb snapshot = openSourceRO(path);
  progress.show(msg::kBackupChecking.text);
  if (std::string failure = integrityFailure(snapshot); !failure.empty())
    throw Error(msg::fill(msg::kSnapshotIntegrity, failure));
  progress.show(msg::kBackupCounting.text);
  if (live.failure) std::rethrow_exception(live.failure);
  const TableCounts& liveCounts = live.counts;
  TableCounts snapCounts = sqliteTableCounts(snapshot);
  compareCounts(liveCounts, snapCounts);
  progress.show(msg::kBackupHashing.text);
  return {fileSHA256(path), liveCounts.size()};
}

}  // namespace

void compareCounts(const TableCounts& live, const TableCounts& snapshot) {
  std::map<std::string, int64_t> snap(snapshot.begin(), snapshot.end());
  for (const auto& [table, n] : live) {
    auto it = snap.find(table);
    int64_t m = it == snap.end() ? 0 : it->second;
    if (n != m) throw Error(msg::fill(msg::kSnapshotCountMismatch, table, n, m));
  }
}

void cmdBackup(const std::vector<std::string>& args) {
  FlagSet fs("backup");
  fs.define("source", msg::kHelpBackupSource.text);
  fs.define("out", msg::kHelpBackupOut.text);
  fs.require({"source", "out"}, msg::kRequiredSourceOut.text);
  fs.parse(args);
  const std::string& source = fs.get("source");
  const std::string& out = fs.get("out");

  // Shows the phase on a terminal; cleared before the result line.
  ProgressLine progress;
  refuseSameFile(source, out);
  refuseExisting(out);
  // The live file must exist (SQLite would create an empty database at a
  // mistyped path) and be a regular file (a device reads as empty).
  struct stat checked = sourceStat(source);
  makeDirs(dirName(out), 0755);

  // Opening is where SQLite first touches the live file, so its refusal (a
  // directory, no permission) is the VACUUM's failure.
  sql::SqliteDb live = withPrefix(msg::kVacuumIntoPrefix.text, [&] {
    return sql::SqliteDb::open(source, sql::SqliteDb::Mode::LiveReadWrite);
  });
  expectOpenedFile(live, source, checked);
  refuseForeignSource(live, source);

  PartialSnapshot partial(out, checked.st_mode & 0777);
  LiveCounts liveCounts;
  {
    // The counts and the copy read one state of the live file, so a backend
    // writing meanwhile cannot make them differ; a difference is a broken copy.
    progress.show(msg::kBackupVacuuming.text);
    LiveRead read(live);
    liveCounts = countLive(live);
    freezeInto(live, read, out, checked.st_mode & 0777, partial.path());
  }
  Verdict verdict;
  try {
    verdict = verifySnapshot(liveCounts, partial.path(), progress);
  } catch (const Error&) {
    // A failed proof is reported with the snapshot kept under the asked
    // name, where the operator can look at it (a new run there is refused).
    // An interrupted run reached no verdict: its partial file goes.
    if (!interrupt::requested()) {
      try {
        partial.publish();
      } catch (const Error&) {
      }
    }
    throw;
  }
  partial.publish();
  progress.clear();
  writeStdout(cat(printable(msg::fill(msg::kBackupOk, out, verdict.digest.bytes, digestPrefix(verdict.digest.sha256),
                                     verdict.tables)),
                  "\n"));
}

}  // namespace ferrowain
