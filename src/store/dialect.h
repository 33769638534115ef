// The SQL dialect of a store: its name (the key of the registry's statement
// lists) and the rewriting of "?" placeholders into the dialect's own form.
#pragma once

#include <string>
#include <string_view>

namespace ferrowain::store {

class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual std::string name() const = 0;
  virtual std::string rebind(std::string_view query) const = 0;
};

// PostgreSQL: every "?" becomes $1, $2, ... from left to right. Quotes and
// comments are not recognised, so statements carry "?" only as placeholders.
class PostgresDialect final : public Dialect {
 public:
  std::string name() const override { return "postgres"; }
  std::string rebind(std::string_view query) const override;
};

// SQLite takes "?" itself: rebind leaves the query unchanged.
class SqliteDialect final : public Dialect {
 public:
  std::string name() const override { return "sqlite"; }
  std::string rebind(std::string_view query) const override { return std::string(query); }
};

const Dialect& postgresDialect();
const Dialect& sqliteDialect();

}  // namespace ferrowain::store
