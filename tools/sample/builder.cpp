#include "builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/fs.h"
#include "schema_setup.h"
#include "sql/sqlite.h"
#include "world.h"

namespace ferrowain::sample {

namespace {

// The database is built under a temporary name beside the output and only
// linked to the output name when complete: a failed or interrupted build
// never leaves a partial file at that path, and link() refuses to replace
// a file that appeared meanwhile.
class TempFile {
 public:
  explicit TempFile(const std::string& out) : path_(cat(out, ".partial-", ::getpid())) {
    int fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) throw Error(cat(path_, ": ", std::strerror(errno)));
    ::close(fd);
  }
  ~TempFile() {
    ::unlink(path_.c_str());
    ::unlink((path_ + "-journal").c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void fill(sql::SqliteDb& db, const SampleOptions& options) {
  World w(db, options.scale, options.seed);
  db.exec("BEGIN");
  fillAccountTables(w);
  fillConversationTables(w);
  fillKnowledgeTables(w);
  fillPluginTables(w);
  fillCardAndAuditTables(w);
  db.exec("COMMIT");
}

SampleSummary summarize(sql::SqliteDb& db) {
  SampleSummary s;
  std::vector<std::string> tables;
  {
    sql::SqliteStmt st = db.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "AND name NOT LIKE 'knowledge_fts%' AND name <> 'schema_migrations' ORDER BY name");
    while (st.step()) tables.emplace_back(st.columnText(0));
  }
  for (const auto& t : tables) {
    int64_t n = db.queryInt(cat("SELECT COUNT(*) FROM \"", t, "\""));
    s.rows += n;
    s.tables += n > 0;
  }
  return s;
}

}  // namespace

SampleSummary buildSample(const SampleOptions& options) {
  if (exists(options.out)) throw Error(cat(options.out, ": already exists; refusing to overwrite it"));
  TempFile temp(options.out);
  SampleSummary summary;
  {
    sql::SqliteDb db = sql::SqliteDb::open(temp.path(), sql::SqliteDb::Mode::Create);
    // Speed while building; the file is discarded if anything fails, so
    // neither a journal nor syncing buys anything here.
    db.exec("PRAGMA journal_mode=OFF");
    db.exec("PRAGMA synchronous=OFF");
    db.exec("PRAGMA cache_size=-65536");
    db.exec("PRAGMA foreign_keys=ON");
    createBackendSchema(db);
    fill(db, options);
    summary = summarize(db);
    db.close();
  }
  syncFileAndDir(temp.path());
  if (::link(temp.path().c_str(), options.out.c_str()) != 0) {
    if (errno == EEXIST) throw Error(cat(options.out, ": already exists; refusing to overwrite it"));
    throw Error(cat(options.out, ": ", std::strerror(errno)));
  }
  struct stat st {};
  if (::stat(options.out.c_str(), &st) == 0) summary.bytes = st.st_size;
  return summary;
}

}  // namespace ferrowain::sample
