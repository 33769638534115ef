// PostgreSQL-backed tests: each test gets a database of its own on the
// sandbox server named by the environment variable FERROWAIN_TEST_PG (a
// key=value DSN, set by scripts/test.sh). Without it the test is skipped.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrowain::testing {

// The sandbox's base DSN, or "" when no server is configured.
std::string sandboxDsn();

// Creates a uniquely named database (optionally with extra CREATE DATABASE
// options such as a locale) and drops it on destruction.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& createOptions = "");
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }
  // key=value DSN of the database.
  std::string dsn() const;
  // URL-form DSN of the database.
  std::string url() const;

  // Runs SQL through a fresh connection; throws std::runtime_error with the server's message.
  void exec(const std::string& sql) const;
  // Runs a query and returns every row as text (NULL as "<null>"), columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) const;
  // The single value of a one-row, one-column query.
  std::string scalar(const std::string& sql) const;
  // Sessions on this database other than the asking one, once the ones a
  // client has just closed are gone: a server process ends a moment after
  // its client's goodbye, later still on a loaded machine, so a count taken
  // at once can see it. Waits at most 30 s for the count to reach 0.
  std::string otherSessionsSettled() const;

 private:
  std::string name_;
};

// Fixture base: skips when there is no sandbox, else provides db().
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  ScratchDatabase& db() { return *db_; }
  std::unique_ptr<ScratchDatabase> db_;
};

}  // namespace ferrowain::testing
