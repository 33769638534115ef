// One PostgreSQL connection (libpq).
//
// Every call throws Error with a one-line message: the server's primary
// message, or libpq's own text for connection failures; never the
// connection string or a password. Results are never buffered whole: every
// statement runs in single-row mode, so a scan of any size keeps memory flat.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/interrupt.h"
#include "common/error.h"
#include "sql/pg_cancel_request.h"
#include "sql/pg_result.h"
#include "sql/pg_values.h"
#include "values/row_stream.h"
#include "values/value.h"

namespace ferrowain::sql {

// libpq's message for a failed connection on one line, each server named
// once: with sslmode prefer (the default) libpq tries again without SSL
// after the server refused the SSL attempt, and the message then holds both
// attempts, most often the same refusal twice. The first attempt of each
// server is kept: it is the connection that was asked for.
std::string connectFailureLine(std::string_view libpqMessage);

class PgConnection {
 public:
  // Connects; the run-time key statement_timeout=... reaches the server
  // through libpq's options. Every session has UTF8 as client encoding and no
  // statement or idle timeouts unless the string sets them; a server whose
  // encoding is neither UTF8 nor SQL_ASCII is refused.
  static std::unique_ptr<PgConnection> connect(const std::string& dsn);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Simple-query protocol: may hold several statements, takes no parameters.
  void exec(const std::string& sql);
  // Like exec, and returns the command tag of the last statement ("COMMIT", "ROLLBACK", ...).
  std::string execTag(const std::string& sql);
  // Like exec, for a statement that may wait on the server (a lock): should
  // it still run after `after`, slow() is called once on this thread while
  // the statement goes on waiting.
  void execWatched(const std::string& sql, std::chrono::milliseconds after, const std::function<void()>& slow);
  // Extended protocol with $1..$n; result rows are ignored.
  void execParams(std::string_view sql, const std::vector<Value>& params);
  // The first row of the result in row; false when there is none.
  bool queryRow(std::string_view sql, const std::vector<Value>& params, std::vector<Value>& row);
  // Streams the rows of a query. The connection serves nothing else until
  // the stream is destroyed (which reads any rest of the result).
  std::unique_ptr<RowStream> query(std::string_view sql, const std::vector<Value>& params = {});
  // query for a statement without parameters, its results in binary format
  // when every result column's type has a binary form decodePgField reads
  // (a bytea then arrives as its bytes, not as hex of twice their size), in
  // text format otherwise. The values are the same either way. Costs one
  // more round trip, to learn the result's types.
  std::unique_ptr<RowStream> queryBinary(std::string_view sql);

  PGconn* raw() { return conn_; }
  // This connection's cancel key, for a group that stops several at once.
  std::shared_ptr<CancelRequest> cancelRequest() const { return cancel_; }
  // True when the connection can serve a new statement for another user:
  // open, outside any transaction, not in pipeline mode and never having
  // carried a message larger than kKeptMessageBytes.
  bool reusable() const;
  // Records the size of a message sent or received (a row's values, an
  // execution's parameters). libpq never shrinks its input and output
  // buffers, so a connection that carried a row of hundreds of megabytes
  // would hold as much until it closed; the pool closes it instead of
  // keeping it idle.
  void noteMessageBytes(std::size_t n) {
    if (n > largestMessage_) largestMessage_ = n;
  }
  static constexpr std::size_t kKeptMessageBytes = 8u << 20;
  bool broken() const;
  // For an idle connection: false when the server has ended it meanwhile
  // (its socket has turned readable). Never blocks.
  bool stillOpen();
  std::chrono::steady_clock::time_point createdAt() const { return created_; }

  // The error of a failed result (or of the connection when r is null): the
  // server's primary message on one line, with its SQLSTATE.
  // A connection lost right after the server said why (a FATAL message
  // libpq had not yet read as a result, as while COPY data is being sent)
  // gives the server's message and SQLSTATE instead of libpq's lost
  // connection.
  Error errorOf(const PGresult* r) const;
  // After a failure on a broken connection: lets libpq parse what it had
  // read before the end, so errorOf sees the server's last word.
  void readFarewell();

  // Prepares sql as the unnamed statement and returns the parameter types
  // the server gives it.
  std::vector<Oid> prepareUnnamed(const std::string& sql);

 private:
  explicit PgConnection(PGconn* c);
  void watchForInterrupt();
  // Checks the encodings and sets the session's own settings: the named
  // timeouts to 0 (names of the tool's fixed list only).
  void settle(const std::vector<std::string>& zero);
  // Prepares sql as the unnamed statement; the server's description of it
  // (parameter and result column types).
  Result describeUnnamed(const std::string& sql);
  // The results of a simple query sent: the last command tag, or the first error.
  std::string collectTag();
  // Sends one statement with parameters and switches to single-row mode.
  void send(std::string_view sql, const std::vector<Value>& params);

  static void receiveNotice(void* self, const PGresult* r);

  PGconn* conn_;
  std::optional<Error> farewell_;  // the server's FATAL message, once it came
  std::size_t largestMessage_ = 0;
  std::shared_ptr<CancelRequest> cancel_;
  std::unique_ptr<interrupt::OnInterrupt> onInterrupt_;
  std::chrono::steady_clock::time_point created_;
  // The parameter types of a statement's text.
  const std::vector<Oid>& paramTypes();

  PgParams params_;
  std::string sql_;  // NUL-terminated copy of the statement being sent
  // Parameter types by statement text, learnt once so that later executions
  // need one round trip. Bounded: cleared when it grows too big.
  std::map<std::string, std::vector<Oid>, std::less<>> types_;
};

}  // namespace ferrowain::sql
