/*
 * Hands out database connections under lease and takes them back, counting the open ones against
 * the limits under one mutex. acquire() reuses an idle connection, or reserves a slot and
 * connects; the lease's destructor passes the connection to State::put(), which keeps or closes
 * it. Leases share ownership of State with the pool, so one may outlive the pool and still return
 * its connection. Connections to be closed are gathered in a local vector that is emptied without
 * the lock held.
 */
#include "sql/pg_pool.h"

#include <mutex>

#include "common/error.h"
#include "common/messages.h"

namespace ferrowain::sql {

struct PgPool::State {
  struct Idle {
    std::unique_ptr<PgConnection> conn;
    std::chrono::steady_clock::time_point since;
  };

  std::string dsn;
  mutable std::mutex mu;
  PoolLimits limits;
  std::vector<Idle> idle;  // most recently returned last
  int64_t open = 0;        // leased + idle + being opened
  bool closed = false;

  int64_t idleCap() const {
    // maxOpen caps the idle count too: maxIdle 5 with maxOpen 3 keeps 3, with maxOpen 0 it keeps
    // 5, and maxIdle -1 keeps none.
    int64_t cap = limits.maxIdle < 0 ? 0 : limits.maxIdle;
    if (limits.maxOpen > 0 && cap > limits.maxOpen) cap = limits.maxOpen;
    return cap;
  }

  bool expired(const PgConnection& c, std::chrono::steady_clock::time_point now) const {
    return limits.maxLifetime.count() > 0 && now - c.createdAt() >= limits.maxLifetime;
  }

  // Takes out every idle connection that must go; the caller closes them
  // after releasing the lock (closing talks to the server).
  void collect(std::vector<std::unique_ptr<PgConnection>>& out, std::chrono::steady_clock::time_point now) {
    // Needs mu held. Survivors keep their order, so the front stays the longest idle and is what
    // the trimming loop below drops first.
    std::vector<Idle> keep;
    for (Idle& i : idle) {
      bool stale = limits.maxIdleTime.count() > 0 && now - i.since >= limits.maxIdleTime;
      if (closed || stale || expired(*i.conn, now)) {
        out.push_back(std::move(i.conn));
        --open;
      } else {
        keep.push_back(std::move(i));
      }
    }
    idle = std::move(keep);
    while (static_cast<int64_t>(idle.size()) > idleCap()) {
      out.push_back(std::move(idle.front().conn));
      idle.erase(idle.begin());
      --open;
    }
  }

  void put(std::unique_ptr<PgConnection> c, bool discard) {
    // Declared before the lock so that it is destroyed after it: the connections close once mu is
    // free. With the two swapped, other threads would wait while the server is talked to.
    std::vector<std::unique_ptr<PgConnection>> gone;
    std::lock_guard lock(mu);
    auto now = std::chrono::steady_clock::now();
    if (discard || closed || !c->reusable() || expired(*c, now)) {
      gone.push_back(std::move(c));
      --open;
    } else {
      // open stays as it is, since leased and idle connections both count. With maxIdle 0 the
      // connection is added here and taken out again by collect() below.
      idle.push_back({std::move(c), now});
    }
    collect(gone, now);
  }
};

PgPool::Lease& PgPool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The connection held so far goes back through put(); letting the move destroy it would leave
    // open one too high.
    giveBack();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

PgPool::Lease::~Lease() { giveBack(); }

void PgPool::Lease::giveBack() {
  if (conn_ && pool_) pool_->put(std::move(conn_), false);
  conn_.reset();
  pool_.reset();
}

void PgPool::Lease::discard() {
  if (conn_ && pool_) pool_->put(std::move(conn_), true);
  conn_.reset();
  pool_.reset();
}

PgPool::PgPool(std::string dsn, PoolLimits limits) : state_(std::make_shared<State>()) {
  state_->dsn = std::move(dsn);
  state_->limits = limits;
}

PgPool::~PgPool() { close(); }

PgPool::Lease PgPool::acquire() {
  std::vector<std::unique_ptr<PgConnection>> gone;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) throw Error(msg::fill(msg::kPoolClosed));
    state_->collect(gone, std::chrono::steady_clock::now());
    // A connection the server ended while it sat idle (restart, idle
    // timeout, termination) is dropped here rather than handed out to fail.
    while (!state_->idle.empty()) {
      std::unique_ptr<PgConnection> c = std::move(state_->idle.back().conn);
      state_->idle.pop_back();
      if (c->stillOpen()) return Lease(state_, std::move(c));
      gone.push_back(std::move(c));
      --state_->open;
    }
    if (state_->limits.maxOpen > 0 && state_->open >= state_->limits.maxOpen)
      throw Error(msg::fill(msg::kPoolExhausted, state_->limits.maxOpen));
    // The slot is taken before the lock is dropped, because connecting happens without it. With
    // maxOpen 2, one connection leased and one still connecting, a third caller finds open at 2
    // and is refused.
    ++state_->open;
  }
  gone.clear();
  try {
    return Lease(state_, PgConnection::connect(state_->dsn));
  } catch (...) {
    // A failed connect gives its slot back; otherwise repeated failures would use up maxOpen with
    // nothing open.
    std::lock_guard lock(state_->mu);
    --state_->open;
    throw;
  }
}

void PgPool::exec(const std::string& sql) {
  Lease c = acquire();
  c->exec(sql);
}

void PgPool::execParams(std::string_view sql, const std::vector<Value>& params) {
  Lease c = acquire();
  c->execParams(sql, params);
}

bool PgPool::queryRow(std::string_view sql, const std::vector<Value>& params, std::vector<Value>& row) {
  Lease c = acquire();
  return c->queryRow(sql, params, row);
}

int64_t PgPool::queryInt(std::string_view sql, const std::vector<Value>& params) {
  std::vector<Value> row;
  if (!queryRow(sql, params, row)) throw Error(msg::fill(msg::kNoRows));
  // A NULL or a non-integer column is refused here, as is a wrong column count.
  if (row.size() != 1 || row[0].kind != Value::Kind::Int)
    throw Error(msg::fill(msg::kNotOneInteger));
  return row[0].i;
}

namespace {
// A stream that keeps its connection leased for as long as it lives.
class LeasedStream : public RowStream {
 public:
  explicit LeasedStream(PgPool::Lease lease) : lease_(std::move(lease)) {}
  // Must run before next(), which uses rows_ unchecked. If the query throws, the stream is
  // destroyed and its lease gives the connection back.
  void start(std::string_view sql, const std::vector<Value>& params) { rows_ = lease_->query(sql, params); }
  void startBinary(std::string_view sql) { rows_ = lease_->queryBinary(sql); }
  bool next(std::vector<Value>& row) override { return rows_->next(row); }
  bool nextView(std::vector<ValueView>& row) override { return rows_->nextView(row); }

 private:
  PgPool::Lease lease_;                // declared first: destroyed after the rows
  std::unique_ptr<RowStream> rows_;
};
}  // namespace

std::unique_ptr<RowStream> PgPool::query(std::string_view sql, const std::vector<Value>& params) {
  auto s = std::make_unique<LeasedStream>(acquire());
  s->start(sql, params);
  return s;
}

std::unique_ptr<RowStream> PgPool::queryBinary(std::string_view sql) {
  auto s = std::make_unique<LeasedStream>(acquire());
  s->startBinary(sql);
  return s;
}

PgPool::Reservation PgPool::reserve(int64_t n) {
  {
    std::lock_guard lock(state_->mu);
    // The limits change first: an old lower maxOpen could make acquire() fail below, and an old
    // lower maxIdle would close connections when held is cleared. With n = 4 and one idle
    // connection, the first acquire() reuses it and three more connect.
    state_->limits.maxOpen = n;
    state_->limits.maxIdle = n;
    state_->limits.maxIdleTime = std::chrono::seconds(0);
    state_->limits.maxLifetime = std::chrono::seconds(0);
  }
  // Leased together, so each one is a new connection once the idle ones are
  // used up; given back together at the end.
  std::vector<Lease> held;
  Reservation r;
  try {
    while (openCount() < n) held.push_back(acquire());
  } catch (const Error& e) {
    r.failure = e;
  } catch (const std::exception& e) {
    r.failure = rewrapped(e, e.what());
  }
  held.clear();
  r.open = openCount();
  return r;
}

void PgPool::close() {
  std::vector<std::unique_ptr<PgConnection>> gone;
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->collect(gone, std::chrono::steady_clock::now());
}

void PgPool::setMaxOpen(int64_t n) {
  std::vector<std::unique_ptr<PgConnection>> gone;
  std::lock_guard lock(state_->mu);
  state_->limits.maxOpen = n;
  state_->collect(gone, std::chrono::steady_clock::now());
}

void PgPool::setMaxIdle(int64_t n) {
  std::vector<std::unique_ptr<PgConnection>> gone;
  std::lock_guard lock(state_->mu);
  state_->limits.maxIdle = n;
  state_->collect(gone, std::chrono::steady_clock::now());
}

void PgPool::setMaxIdleTime(std::chrono::seconds d) {
  std::lock_guard lock(state_->mu);
  // Takes effect at the next collect(), such as on acquire or return; nothing is closed here.
  state_->limits.maxIdleTime = d;
}

void PgPool::setMaxLifetime(std::chrono::seconds d) {
  std::lock_guard lock(state_->mu);
  state_->limits.maxLifetime = d;
}

PoolLimits PgPool::limits() const {
  std::lock_guard lock(state_->mu);
  return state_->limits;
}

int64_t PgPool::openCount() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

int64_t PgPool::idleCount() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int64_t>(state_->idle.size());
}

}  // namespace ferrowain::sql
