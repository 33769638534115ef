/*
 * Gives each test a PostgreSQL database of its own, created and dropped through the sandbox's base
 * DSN. Statements run on the scratch database through connections that live for one call, so
 * session settings, temporary tables and open transactions do not carry over from one call to the
 * next. Failures of the server become std::runtime_error, except while dropping.
 */
#include "support/pg_fixture.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

namespace ferrowain::testing {

namespace {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
using Result = std::unique_ptr<PGresult, ResultCloser>;

Conn connect(const std::string& dsn) {
  Conn c(PQconnectdb(dsn.c_str()));
  // PQconnectdb returns an object even when the connection fails; it holds the error text, and
  // Conn frees it when this throws.
  if (PQstatus(c.get()) != CONNECTION_OK)
    throw std::runtime_error(std::string("connect: ") + PQerrorMessage(c.get()));
  PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
  return c;
}

std::string kv(const std::string& key, const std::string& base) {
  std::string::size_type at = base.find(key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  // With no space after the value, find gives npos and the length becomes huge; substr cuts it at
  // the end of the string. For "host=h port=5433" the key port gives "5433".
  return base.substr(at, base.find(' ', at) - at);
}

}  // namespace

std::string sandboxDsn() {
  const char* v = std::getenv("FERROWAIN_TEST_PG");
  return v ? v : "";
}

ScratchDatabase::ScratchDatabase(const std::string& createOptions) {
  static std::atomic<int> counter{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // The pid separates test processes running at once, the counter the databases within one
  // process, and the clock digits a later process that gets the same pid.
  name_ = "t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(now % 100000000);
  Conn c = connect(sandboxDsn());
  // template0 accepts a locale or encoding other than its own, which createOptions may ask for;
  // template1 does not.
  std::string sql = "CREATE DATABASE " + name_ + " TEMPLATE template0 " + createOptions;
  Result r(PQexec(c.get(), sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
    throw std::runtime_error(std::string("create database: ") + PQresultErrorMessage(r.get()));
}

ScratchDatabase::~ScratchDatabase() {
  try {
    // A database cannot be dropped from a connection to itself, hence the base DSN. FORCE ends
    // sessions a test has left open, which would otherwise make the drop fail.
    Conn c = connect(sandboxDsn());
    std::string sql = "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)";
    Result r(PQexec(c.get(), sql.c_str()));
  } catch (...) {
  }
}

std::string ScratchDatabase::dsn() const {
  std::string base = sandboxDsn();
  std::string::size_type at = base.find("dbname=");
  if (at == std::string::npos) return base + " dbname=" + name_;
  std::string::size_type end = base.find(' ', at);
  // Replaces only the dbname value and keeps what follows: "host=h dbname=a port=1" becomes
  // "host=h dbname=t_1 port=1" for a database named t_1.
  return base.substr(0, at) + "dbname=" + name_ + (end == std::string::npos ? "" : base.substr(end));
}

std::string ScratchDatabase::url() const {
  std::string base = sandboxDsn();
  return "postgres://" + kv("user", base) + "@" + kv("host", base) + ":" + kv("port", base) + "/" + name_;
}

void ScratchDatabase::exec(const std::string& sql) const {
  Conn c = connect(dsn());
  Result r(PQexec(c.get(), sql.c_str()));
  auto st = PQresultStatus(r.get());
  // Statements that return rows are accepted too; their rows are dropped.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
    throw std::runtime_error(PQresultErrorMessage(r.get()));
}

std::vector<std::string> ScratchDatabase::rows(const std::string& sql) const {
  Conn c = connect(dsn());
  Result r(PQexec(c.get(), sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQresultErrorMessage(r.get()));
  std::vector<std::string> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    std::string row;
    for (int j = 0; j < PQnfields(r.get()); ++j) {
      if (j) row += "|";
      row += PQgetisnull(r.get(), i, j) ? "<null>" : PQgetvalue(r.get(), i, j);
    }
    out.push_back(row);
  }
  return out;
}

std::string ScratchDatabase::scalar(const std::string& sql) const {
  auto r = rows(sql);
  if (r.size() != 1) throw std::runtime_error("expected one row from: " + sql);
  return r[0];
}

std::string ScratchDatabase::otherSessionsSettled() const {
  const std::string q =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string n = scalar(q);
  // Each count comes over a new connection, which the query leaves out by its own backend pid.
  // After the time limit the last count is returned, not thrown, so the caller must compare it
  // with "0".
  while (n != "0" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = scalar(q);
  }
  return n;
}

void PgTest::SetUp() {
  // GTEST_SKIP returns from SetUp, so db_ stays null; a derived SetUp must not call db() after a
  // skip.
  if (sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
  db_ = std::make_unique<ScratchDatabase>();
}

}  // namespace ferrowain::testing
