// Tools of the fault tests: the built binary as a background process that can
// be killed at any moment, a persistent connection that watches the target
// from the side, and sample databases of the backend's full schema.
// Header-only, so the PostgreSQL-backed tests can use it too.
#pragma once

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/background_process.h"
#include "support/process.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"

namespace ferrowain::faults {

// The rounds of the longer mode (scripts/faults.sh --soak sets it); 0 normally.
inline int soakRounds() {
  const char* v = std::getenv("FERROWAIN_FAULTS_SOAK");
  return v ? std::atoi(v) : 0;
}

using testing::buildSample;
using testing::fileExists;
using testing::sampleBuilderPresent;

inline int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Lines of a text (a trailing newline ends the last one).
inline int lineCount(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n + (!s.empty() && s.back() != '\n');
}

// A small tmpfs mounted on a fresh directory for one test and detached on
// every way out. mounted() is false where mounting is not allowed.
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, const std::string& options, bool readOnly = false) : dir_(dir) {
    ::mkdir(dir.c_str(), 0755);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  // Fills the file system to the last byte.
  void fill() {
    int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// The command line that runs argv as the unprivileged user nobody, or empty
// where that is not possible (not root, or nobody cannot reach the binary).
inline std::vector<std::string> asNobody(std::vector<std::string> argv) {
  static const bool possible = [] {
    if (::geteuid() != 0) return false;
    auto r = testing::runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  "/usr/bin/test", "-x", FERROWAIN_BIN});
    return r.status == 0;
  }();
  if (!possible) return {};
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// The outcome of a finished process, and a process in the background.
using Outcome = testing::ProcessResult;
using Proc = testing::BackgroundProcess;

// One persistent libpq connection of the test: the view from the side.
// Every call throws std::runtime_error with the server's message.
class Probe {
 public:
  using Row = std::vector<std::optional<std::string>>;

  explicit Probe(const std::string& dsn) : c_(PQconnectdb(dsn.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) {
      std::string m = PQerrorMessage(c_);
      PQfinish(c_);
      throw std::runtime_error("probe connect: " + m);
    }
    PQsetNoticeProcessor(c_, [](void*, const char*) {}, nullptr);
  }
  ~Probe() { PQfinish(c_); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  std::vector<Row> rows(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* r = PQexecParams(c_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    std::unique_ptr<PGresult, void (*)(PGresult*)> guard(r, PQclear);
    auto st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK)
      throw std::runtime_error(std::string(PQresultErrorMessage(r)) + " in: " + sql);
    std::vector<Row> out;
    for (int i = 0; i < PQntuples(r); ++i) {
      Row row;
      for (int j = 0; j < PQnfields(r); ++j)
        row.push_back(PQgetisnull(r, i, j) ? std::nullopt : std::optional<std::string>(PQgetvalue(r, i, j)));
      out.push_back(std::move(row));
    }
    return out;
  }
  void exec(const std::string& sql, const std::vector<std::string>& params = {}) { rows(sql, params); }
  // The single value of a one-row query ("<null>" for NULL, "<none>" for no row).
  std::string scalar(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto r = rows(sql, params);
    if (r.empty()) return "<none>";
    return r[0].at(0).value_or("<null>");
  }
  // Sends a statement without waiting for it (a lock request that is to
  // queue behind the run's); collect() waits for its end.
  void send(const std::string& sql) {
    if (!PQsendQuery(c_, sql.c_str())) throw std::runtime_error(PQerrorMessage(c_));
  }
  void collect() {
    std::string err;
    while (PGresult* r = PQgetResult(c_)) {
      if (PQresultStatus(r) == PGRES_FATAL_ERROR && err.empty()) err = PQresultErrorMessage(r);
      PQclear(r);
    }
    if (!err.empty()) throw std::runtime_error(err);
  }
  PGconn* raw() { return c_; }

 private:
  PGconn* c_;
};

// Polls cond until it holds or alive() turns false; true when cond held.
inline bool pollUntil(const std::function<bool()>& cond, const std::function<bool()>& alive,
                      std::chrono::seconds limit = std::chrono::seconds(300)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    if (!alive()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace ferrowain::faults
