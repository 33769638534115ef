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
#include "common/printable.h"
#include "common/fs.h"
#include "common/interrupt.h"
#include "ferrowain/commands.h"
#include "ferrowain/flags.h"
#include "ferrowain/progress.h"
#include "ferrowain/report.h"
#include "ferrowain/source.h"
#include "sql/sqlite.h"

namespace ferrowain {

namespace {

Error sysError(const char* op, const std::string& path, int err) {
  return Error(cat(op, " ", path, ": ", std::strerror(err)));
}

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

// The live file must exist: SQLite would otherwise create an empty database
// at a mistyped path and back that up; nor may it be a device, which SQLite
// would read as an empty database. Returns its permission bits.
mode_t liveFileMode(const std::string& source) { return sourceFileMode(source) & 0777; }

// SQLite reads a name beginning with "file:" as a URI; "./" keeps it the
// plain relative path that the checks above looked at.
std::string plainFileName(const std::string& path) {
  if (path.size() >= 5 && ::strncasecmp(path.c_str(), "file:", 5) == 0) return "./" + path;
  return path;
}

// The snapshot file, created empty before SQLite writes it so that it never
// exists with wider permission bits than the live file (VACUUM INTO would
// create it as 0644) and so that a file appearing meanwhile is not
// overwritten. Removed again unless kept, so a failed VACUUM leaves no
// partial snapshot behind.
class PendingSnapshot {
 public:
  PendingSnapshot(const std::string& path, mode_t mode) : path_(path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
      if (errno == EEXIST) throw existsError(path);
      throw sysError("open", path, errno);
    }
    created_ = true;
    // The umask may have narrowed the bits; the live file's own bits are the
    // ones the backend's users expect, and they are never wider.
    if (::fchmod(fd.get(), mode) != 0) {
      int err = errno;
      ::unlink(path.c_str());
      throw sysError("chmod", path, err);
    }
    fd.close(path);
  }
  ~PendingSnapshot() {
    if (created_ && !kept_) ::unlink(path_.c_str());
  }
  PendingSnapshot(const PendingSnapshot&) = delete;
  PendingSnapshot& operator=(const PendingSnapshot&) = delete;
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool created_ = false;
  bool kept_ = false;
};

void vacuumInto(sql::SqliteDb& live, const std::string& out, mode_t mode, interrupt::TemporaryPath& unverified) {
  PendingSnapshot pending(out, mode);
  unverified.set(out);
  withPrefix("vacuum into: ", [&] {
    sql::SqliteStmt st = live.prepare("VACUUM INTO ?");
    st.bind(1, plainFileName(out));
    st.step();
  });
  pending.keep();
  // VACUUM INTO does not sync its output; the success line promises a
  // snapshot that survives a crash.
  syncFileAndDir(out);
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
  mode_t mode = liveFileMode(source);
  makeDirs(dirName(out), 0755);

  // Opening is where SQLite first touches the live file, so its refusal (a
  // directory, no permission) is the VACUUM's failure.
  sql::SqliteDb live = withPrefix("vacuum into: ", [&] {
    return sql::SqliteDb::open(source, sql::SqliteDb::Mode::LiveReadWrite);
  });
  progress.show("backup：VACUUM INTO 生成快照…");
  // Until the success line the snapshot has no verdict: an interrupted run
  // must not leave it under the name asked for.
  interrupt::TemporaryPath unverified;
  vacuumInto(live, out, mode, unverified);
  sql::SqliteDb snapshot = openSourceRO(out);
  progress.show("backup：快照完整性校验…");
  if (std::string failure = integrityFailure(snapshot); !failure.empty())
    throw Error(cat("快照完整性校验失败：", failure));
  progress.show("backup：核对各表行数…");
  TableCounts liveCounts = sqliteTableCounts(live);
  TableCounts snapCounts = sqliteTableCounts(snapshot);
  compareCounts(liveCounts, snapCounts);
  progress.show("backup：计算快照 SHA-256…");
  FileDigest digest = fileSHA256(out);
  progress.clear();
  unverified.release();
  writeStdout(cat(printable(cat("backup ok: ", out, "（", digest.bytes, " 字节，sha256 ", digestPrefix(digest.sha256),
                                "，", liveCounts.size(), " 表计数一致）")),
                  "\n"));
}

}  // namespace ferrowain
