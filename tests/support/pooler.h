// A pgbouncer of the test's own in front of the sandbox server, on a free
// loopback port, in the pool mode asked for. The tool's startup parameters
// are in its ignore list, as an operator sets it to get past "unsupported
// startup parameter". Stopped (by its own pid) on destruction.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "support/background_process.h"
#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"

namespace ferrowain::testing {

class Pooler {
 public:
  // mode: "session", "transaction" or "statement". ok() tells whether it runs.
  explicit Pooler(const std::string& mode) {
    static const char* kBinary = "/usr/sbin/pgbouncer";
    if (!fileExists(kBinary) || sandboxDsn().empty()) return;
    std::smatch m;
    std::string base = sandboxDsn();
    if (!std::regex_search(base, m, std::regex("port=([0-9]+)"))) return;
    std::string serverPort = m[1];
    ::chmod(dir_.path().c_str(), 0755);
    for (int attempt = 0; attempt < 10 && !ok_; ++attempt) {
      port_ = freePort();
      if (port_.empty()) return;
      writeFile(dir_.file("users.txt"), "\"postgres\" \"\"\n");
      writeFile(dir_.file("pgbouncer.ini"),
                "[databases]\n* = host=127.0.0.1 port=" + serverPort +
                    "\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " + port_ +
                    "\nunix_socket_dir =\nauth_type = trust\nauth_file = " + dir_.file("users.txt") +
                    "\npool_mode = " + mode +
                    "\ndefault_pool_size = 20\nmax_client_conn = 200\n"
                    "ignore_startup_parameters = options,extra_float_digits\n");
      std::vector<std::string> argv = {kBinary};
      if (::geteuid() == 0) argv.insert(argv.end(), {"-u", "postgres"});  // it will not run as root
      argv.push_back(dir_.file("pgbouncer.ini"));
      process_ = std::make_unique<BackgroundProcess>(argv, dir_.path(), "pgbouncer");
      ok_ = waitUntilServing();
      if (!ok_) process_.reset();
    }
  }
  Pooler(const Pooler&) = delete;
  Pooler& operator=(const Pooler&) = delete;

  bool ok() const { return ok_; }
  // The database's DSN through the pooler.
  std::string dsn(const ScratchDatabase& db) const {
    return "host=127.0.0.1 port=" + port_ + " user=postgres dbname=" + db.name();
  }

 private:
  static std::string freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::string port;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = std::to_string(ntohs(a.sin_port));
    ::close(fd);
    return port;
  }

  // A generous bound: the pooler answers within a second on any machine.
  bool waitUntilServing() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (!process_->running()) return false;
      PGconn* c = PQconnectdb(("host=127.0.0.1 port=" + port_ + " user=postgres dbname=postgres connect_timeout=5").c_str());
      bool up = PQstatus(c) == CONNECTION_OK;
      PQfinish(c);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  TempDir dir_;
  std::string port_;
  std::unique_ptr<BackgroundProcess> process_;
  bool ok_ = false;
};

}  // namespace ferrowain::testing
