// Read-only access to a SQLite source database and its fingerprints.
//
// openSourceRO checks that the path exists before SQLite sees it (so a
// mistyped path is never created as an empty database) and opens it with
// SQLite's read-only flag, so nothing it does can change the file, its
// journal or its WAL. The file SQLite opened must be the one checked.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/digest.h"
#include "common/fs.h"
#include "sql/sqlite.h"

namespace ferrowain {

// The 39 tables the tool knows, in the order migrate copies them. These
// names are the only table names ever spliced into statement texts.
const std::vector<std::string>& copyOrder();

// The backend's tables that migrate leaves empty on purpose: they describe
// running backend instances, which the target's backend fills for itself.
// Like copyOrder's, these names may be spliced into statement texts. Part of
// the proof: a target that holds a row there is not the snapshot's.
const std::vector<std::string>& leftEmptyTables();

// Row count of every leftEmptyTables() table that exists, in that order; errors
// as sqliteTableCounts gives them.
std::vector<std::pair<std::string, int64_t>> leftEmptyTableCounts(sql::SqliteDb& db);

// Errors: "source <path>: <cause>" for a missing or unreachable path, a
// directory, a pipe, socket or device, a file that is not a SQLite database,
// a hot journal beside it (which only its owner may roll back), or a path
// that named another file by the time SQLite opened it.
sql::SqliteDb openSourceRO(const std::string& path);

// Whether the file's header marks it as in WAL mode (bytes 18 and 19 both 2).
// A handle that had to read a frozen WAL-mode file as immutable reports
// journal_mode "delete"; the header still says what the file is.
bool headerSaysWal(const std::string& path);

// Throws "source <path>: 打开的不是检查过的文件（路径在检查后被替换）" unless the
// file db opened is the regular file whose status was checked.
void expectOpenedFile(const sql::SqliteDb& db, const std::string& path, const struct stat& checked);

// openSourceRO on a path whose status was taken before.
sql::SqliteDb openCheckedSource(const std::string& path, const struct stat& checked);

// Refuses a source that is not frozen: a write-ahead log beside it that
// holds frames means a writer is at work (or died), and the main file alone
// is not the database. "源库不是冻结快照（-wal 中有帧：仍在被写入或未正常关闭）：请先用
// backup 生成快照". A hot journal is refused by openSourceRO already.
void refuseUnfrozenSource(sql::SqliteDb& db);

// Opens a read transaction on db and reads the schema under it: every later
// read of this handle sees that one state of the file until it closes.
void beginSnapshotRead(sql::SqliteDb& db);

// The source file opened for hashing, to be kept open until after every
// SQLite handle on it is closed: closing any descriptor of a file drops all
// the POSIX locks the process holds on it, SQLite's read lock among them.
// Must be the file whose status was checked (the same swap refusal as
// expectOpenedFile).
UniqueFd openHeldSource(const std::string& path, const struct stat& checked);
// SHA-256 of the whole file behind fd, read from its start.
FileDigest heldSourceSHA256(int fd, const std::string& path);
// The same, giving up with nothing once stopped() turns true.
std::optional<FileDigest> heldSourceSHA256Until(int fd, const std::string& path,
                                                const std::function<bool()>& stopped);

// A frozen snapshot opened for a whole command: the checked status, the held
// descriptor (declared first, so it closes after the handle) and a handle
// reading one state of the file.
struct FrozenSnapshot {
  struct stat checked;
  UniqueFd file;
  sql::SqliteDb db;
};
// One more handle on the snapshot checked at the start, in a read
// transaction of its own (a worker's reader).
sql::SqliteDb openSnapshotReader(const std::string& path, const struct stat& checked);

// sourceStat, openHeldSource, openCheckedSource, refuseUnfrozenSource and
// beginSnapshotRead, in that order, with their errors.
FrozenSnapshot openFrozenSnapshot(const std::string& path);

// Whether db holds schema_migrations or any table of copyOrder: a file with
// neither (an empty file, another program's database) is not the backend's.
bool isBackendDatabase(sql::SqliteDb& db);

// The largest version in schema_migrations (0 when it is empty). A file
// without that table is not a database of the backend:
// "源库缺 schema_migrations（不是本工具管理的库）：<cause>".
int64_t sourceSchemaVersion(sql::SqliteDb& db);

// Row count of one table of copyOrder; errors pass up unchanged.
int64_t sourceRowCount(sql::SqliteDb& db, const std::string& table);

// Row count of every copyOrder table that exists, in copyOrder order. A
// missing table is left out; any other error is "count <table>: <cause>".
std::vector<std::pair<std::string, int64_t>> sqliteTableCounts(sql::SqliteDb& db);

// Whether a table (not a view, index or trigger) of exactly that name exists.
// A failed lookup is thrown, never taken for "no such table".
bool sqliteHasTable(sql::SqliteDb& db, const std::string& name);

// Runs PRAGMA integrity_check and reads the first row's text. Returns "" when
// that text is exactly "ok"; otherwise "<error> (<quoted text>)", the error
// being "<nil>" when the reading itself succeeded.
std::string integrityFailure(sql::SqliteDb& db);
// The same with PRAGMA quick_check: every page and record read, but index
// entries not compared with their table's rows. Several times faster.
std::string quickCheckFailure(sql::SqliteDb& db);

}  // namespace ferrowain
