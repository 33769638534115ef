// A small pool of PostgreSQL connections.
//
// Lazy: constructing it never connects; the first acquire() does, so a bad
// connection string or an unreachable server is reported there. Limits:
// maxOpen bounds the connections open at once (leased + idle; 0 or less =
// no bound) and acquire() throws when all of them are leased; maxIdle bounds
// the idle ones kept (0 or less = none kept, never more than maxOpen);
// maxIdleTime closes a connection idle for longer, maxLifetime one older
// than it (0 = no limit). A lease gives its connection back on destruction;
// a connection that is broken or was left inside a transaction is closed
// instead. Safe to use from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sql/pg_connection.h"
#include "values/row_stream.h"
#include "values/value.h"

namespace ferrowain::sql {

struct PoolLimits {
  int64_t maxOpen = 0;
  int64_t maxIdle = 2;
  std::chrono::seconds maxIdleTime{0};  // 0 = none
  std::chrono::seconds maxLifetime{0};  // 0 = none
};

class PgPool {
  struct State;

 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    PgConnection& operator*() { return *conn_; }
    PgConnection* operator->() { return conn_.get(); }
    explicit operator bool() const { return conn_ != nullptr; }
    // Closes the connection instead of returning it (for a connection left in an unknown state).
    void discard();

   private:
    friend class PgPool;
    Lease(std::shared_ptr<State> pool, std::unique_ptr<PgConnection> c) : pool_(std::move(pool)), conn_(std::move(c)) {}
    void giveBack();
    std::shared_ptr<State> pool_;
    std::unique_ptr<PgConnection> conn_;
  };

  PgPool(std::string dsn, PoolLimits limits);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // An idle connection (the most recently used) or a new one.
  Lease acquire();

  void exec(const std::string& sql);
  void execParams(std::string_view sql, const std::vector<Value>& params);
  bool queryRow(std::string_view sql, const std::vector<Value>& params, std::vector<Value>& row);
  // One row with one integer column.
  int64_t queryInt(std::string_view sql, const std::vector<Value>& params = {});
  // The stream holds its lease until it is destroyed.
  std::unique_ptr<RowStream> query(std::string_view sql, const std::vector<Value>& params = {});
  // PgConnection::queryBinary on a leased connection.
  std::unique_ptr<RowStream> queryBinary(std::string_view sql);

  // Opens connections until n are open (leased or idle) and keeps them for
  // the pool's life: from then on n bounds the open and the idle
  // connections, and none is closed for being idle or old, so the server's
  // slots stay taken by this pool. Returns how many are open; when one
  // could not be opened, failure holds its error (and the pool keeps what
  // it opened until then).
  struct Reservation {
    int64_t open = 0;
    std::optional<Error> failure;
  };
  Reservation reserve(int64_t n);

  // Closes the idle connections now and leased ones when they come back;
  // acquire() fails from then on.
  void close();

  void setMaxOpen(int64_t n);
  void setMaxIdle(int64_t n);
  void setMaxIdleTime(std::chrono::seconds d);
  void setMaxLifetime(std::chrono::seconds d);
  PoolLimits limits() const;

  int64_t openCount() const;
  int64_t idleCount() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ferrowain::sql
