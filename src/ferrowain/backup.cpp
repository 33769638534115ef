#include "ferrowain/backup.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/digest.h"
#include "common/error.h"
#include "common/os_error.h"
#include "common/fs.h"
#include "common/interrupt.h"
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

Error existsError(const std::string& out) { return Error(cat("快照输出已存在（不覆盖）：", out)); }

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
    throw Error("快照输出不得与源同文件");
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
  if (!backend) throw Error(cat("源库不是本后端的数据库（既无 schema_migrations 也无任何已知表）：", source));
}

struct Verdict {
  FileDigest digest;
  std::size_t tables = 0;  // tables counted in the live file
};

// What the snapshot must prove before it is reported: integrity, then the
// count of every known table against the live file; then its digest.
Verdict verifySnapshot(sql::SqliteDb& live, const std::string& path, ProgressLine& progress) {
  sql::SqliteDb snapshot = openSourceRO(path);
  progress.show("backup：快照完整性校验…");
  if (std::string failure = integrityFailure(snapshot); !failure.empty())
    throw Error(cat("快照完整性校验失败：", failure));
  progress.show("backup：核对各表行数…");
  TableCounts liveCounts = sqliteTableCounts(live);
  TableCounts snapCounts = sqliteTableCounts(snapshot);
  compareCounts(liveCounts, snapCounts);
  progress.show("backup：计算快照 SHA-256…");
  return {fileSHA256(path), liveCounts.size()};
}

}  // namespace

void compareCounts(const TableCounts& live, const TableCounts& snapshot) {
  std::map<std::string, int64_t> snap(snapshot.begin(), snapshot.end());
  for (const auto& [table, n] : live) {
    auto it = snap.find(table);
    int64_t m = it == snap.end() ? 0 : it->second;
    if (n != m) throw Error(cat("快照计数不符：", table, " 源=", n, " 快照=", m));
  }
}

void cmdBackup(const std::vector<std::string>& args) {
  FlagSet fs("backup");
  fs.define("source", "活跃 SQLite 库路径");
  fs.define("out", "快照输出路径（不得与源同文件；已存在则拒绝）");
  fs.require({"source", "out"}, "--source 与 --out 必填");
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
  sql::SqliteDb live = withPrefix("vacuum into: ", [&] {
    return sql::SqliteDb::open(source, sql::SqliteDb::Mode::LiveReadWrite);
  });
  expectOpenedFile(live, source, checked);
  refuseForeignSource(live, source);

  progress.show("backup：VACUUM INTO 生成快照…");
  PartialSnapshot partial(out, checked.st_mode & 0777);
  try {
    sql::SqliteStmt st = live.prepare("VACUUM INTO ?");
    st.bind(1, plainFileName(partial.path()));
    st.step();
  } catch (const Error& e) {
    // SQLite may name the file it wrote; the operator asked for --out.
    throw Error(cat("vacuum into: ", replaceAll(e.what(), partial.path(), out)));
  }
  Verdict verdict;
  try {
    verdict = verifySnapshot(live, partial.path(), progress);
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
  writeStdout(cat(printable(cat("backup ok: ", out, "（", verdict.digest.bytes, " 字节，sha256 ",
                                digestPrefix(verdict.digest.sha256), "，", verdict.tables, " 表计数一致）")),
                  "\n"));
}

}  // namespace ferrowain
