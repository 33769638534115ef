// A PostgreSQL server of the test's own, for faults that must not touch the
// shared sandbox: stopping the server under a run, password authentication.
// Made by scripts/pg-sandbox.sh in a fresh directory; stopped, started again
// and reconfigured through pg_ctl on that directory only; removed on
// destruction.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "faults/fault_kit.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ferrowain::faults {

class OwnServer {
 public:
  // Starts the server; ok() tells whether that worked (no PostgreSQL
  // installed, or no way to run it, leaves it false).
  OwnServer() {
    namespace fs = std::filesystem;
    std::string root = fs::path(__FILE__).parent_path().parent_path().parent_path();
    script_ = root + "/scripts/pg-sandbox.sh";
    if (!fileExists(script_)) return;
    // The newest installed server, as the sandbox script picks it.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
      std::string b = e.path().string() + "/bin";
      if (fileExists(b + "/pg_ctl") && (bin_.empty() || b.size() > bin_.size() || b > bin_)) bin_ = b;
    }
    if (bin_.empty()) return;
    char tmpl[] = "/tmp/ferrowain-own-pg.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    auto r = testing::runProcess({"/bin/bash", script_, "start", dir_});
    if (r.status != 0) {
      startError_ = r.err;
      return;
    }
    dsn_ = r.out.substr(0, r.out.find('\n'));
    port_ = testing::readFile(dir_ + "/port");
    port_ = port_.substr(0, port_.find('\n'));
    ok_ = true;
  }
  ~OwnServer() {
    if (!dir_.empty()) testing::runProcess({"/bin/bash", script_, "stop", dir_});
  }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& startError() const { return startError_; }
  // TCP on 127.0.0.1, database postgres.
  const std::string& dsn() const { return dsn_; }
  std::string dsnFor(const std::string& db) const {
    return "host=127.0.0.1 port=" + port_ + " user=postgres dbname=" + db;
  }
  // Through the socket directory: stays trusted when TCP asks for a password.
  std::string localDsn(const std::string& db = "postgres") const {
    return "host=" + dir_ + " port=" + port_ + " user=postgres dbname=" + db;
  }
  const std::string& port() const { return port_; }
  // The socket directory (a PGHOST for the trusted local login).
  const std::string& localDir() const { return dir_; }

  // pg_ctl stop with the given mode (fast, immediate); waits for the end.
  void stop(const std::string& mode) { pgCtl({"-D", dir_ + "/data", "-m", mode, "-w", "stop"}); }
  // Starts the stopped server again on the same port with the sandbox's
  // settings, then extra ("-c name=value" words, which win).
  void start(const std::string& extra = "") {
    pgCtl({"-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "120", "-o",
           "-c listen_addresses=127.0.0.1 -p " + port_ + " -k " + dir_ +
               " -c fsync=off -c max_connections=200 -c shared_buffers=256MB" + (extra.empty() ? "" : " " + extra),
           "start"});
  }

  // SSL on TCP from now on, with a self-signed certificate made here.
  // False where no certificate could be made.
  bool enableSsl() {
    std::string data = dir_ + "/data";
    auto made = testing::runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                     "-subj", "/CN=localhost", "-keyout", data + "/server.key", "-out",
                                     data + "/server.crt"});
    if (made.status != 0) return false;
    ::chmod((data + "/server.key").c_str(), 0600);
    if (::geteuid() == 0)
      testing::runProcess({"/usr/bin/chown", "postgres:postgres", data + "/server.key", data + "/server.crt"});
    Probe p(localDsn());
    p.exec("ALTER SYSTEM SET ssl = on");
    p.exec("SELECT pg_reload_conf()");
    // The reload is asynchronous: wait until a TCP login with SSL is taken.
    for (int i = 0; i < 500; ++i) {
      PGconn* c = PQconnectdb((dsn_ + " sslmode=require connect_timeout=5").c_str());
      bool up = PQstatus(c) == CONNECTION_OK;
      PQfinish(c);
      if (up) return true;
      ::usleep(10000);
    }
    return false;
  }

  // Password authentication (scram-sha-256) on TCP from now on; the socket stays trusted.
  void requirePassword(const std::string& password) {
    Probe p(localDsn());
    p.exec("SET password_encryption = 'scram-sha-256'");
    std::string quoted;
    for (char c : password) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    p.exec("ALTER ROLE postgres PASSWORD '" + quoted + "'");
    testing::writeFile(dir_ + "/data/pg_hba.conf",
                       "local all all trust\n"
                       "host all all 127.0.0.1/32 scram-sha-256\n");
    p.exec("SELECT pg_reload_conf()");
    // The reload is asynchronous: wait until a TCP login without password is refused.
    for (int i = 0; i < 500; ++i) {
      PGconn* c = PQconnectdb((dsn_ + " connect_timeout=5").c_str());
      bool refused = PQstatus(c) != CONNECTION_OK;
      PQfinish(c);
      if (refused) return;
      ::usleep(10000);
    }
    throw std::runtime_error("the server kept accepting logins without a password");
  }

 private:
  void pgCtl(std::vector<std::string> args) {
    std::vector<std::string> argv;
    if (::geteuid() == 0) argv = {"/usr/sbin/runuser", "-u", "postgres", "--"};
    argv.push_back(bin_ + "/pg_ctl");
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::runProcess(argv);
    if (r.status != 0) throw std::runtime_error("pg_ctl " + args.back() + " failed: " + r.out + r.err);
  }

  std::string script_, bin_, dir_, dsn_, port_, startError_;
  bool ok_ = false;
};

}  // namespace ferrowain::faults
