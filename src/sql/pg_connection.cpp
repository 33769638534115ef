#include "sql/pg_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/error.h"
#include "common/messages.h"
#include "sql/pg_result.h"
#include "sql/pg_dsn.h"

namespace ferrowain::sql {

namespace {

bool failed(const PGresult* r) {
  switch (PQresultStatus(r)) {
    case PGRES_BAD_RESPONSE:
    case PGRES_NONFATAL_ERROR:
    case PGRES_FATAL_ERROR: return true;
    default: return false;
  }
}

// Reads the rest of the current command's results; returns the first error.
std::optional<Error> drain(PgConnection& c) {
  std::optional<Error> err;
  while (Result r{PQgetResult(c.raw())}) {
    if (!err && failed(r.get())) err = c.errorOf(r.get());
  }
  return err;
}

// Rows of one statement in single-row mode. The current row's result is
// kept for the views into it and cleared before the next row is read, so a
// row of large values is held once by the result (and once by libpq's input
// buffer while it arrives).
class PgRowStream : public RowStream {
 public:
  PgRowStream(PgConnection& c, PgFormat format) : c_(c), format_(format) {}
  ~PgRowStream() override {
    current_.reset();
    if (!done_) drain(c_);
  }

  bool next(std::vector<Value>& row) override {
    const PGresult* r = fetch();
    if (r == nullptr) return false;
    row.resize(types_.size());
    std::size_t bytes = 0;
    for (std::size_t j = 0; j < types_.size(); ++j) {
      int col = static_cast<int>(j);
      int length = PQgetlength(r, 0, col);
      bytes += static_cast<std::size_t>(length);
      decodePgField(types_[j], PQgetvalue(r, 0, col), length, PQgetisnull(r, 0, col) != 0, row[j], format_);
    }
    c_.noteMessageBytes(bytes);
    current_.reset();
    return true;
  }

  bool nextView(std::vector<ValueView>& row) override {
    const PGresult* r = fetch();
    if (r == nullptr) return false;
    row.resize(types_.size());
    scratch_.resize(types_.size());
    std::size_t bytes = 0;
    for (std::size_t j = 0; j < types_.size(); ++j) {
      int col = static_cast<int>(j);
      int length = PQgetlength(r, 0, col);
      bytes += static_cast<std::size_t>(length);
      decodePgFieldView(types_[j], PQgetvalue(r, 0, col), length, PQgetisnull(r, 0, col) != 0, format_, scratch_[j],
                        row[j]);
    }
    c_.noteMessageBytes(bytes);
    return true;
  }

 private:
  // The next row's result, kept as current_; null at the clean end.
  const PGresult* fetch() {
    current_.reset();
    if (done_) return nullptr;
    Result r{PQgetResult(c_.raw())};
    if (!r) {
      done_ = true;
      return nullptr;
    }
    switch (PQresultStatus(r.get())) {
      case PGRES_SINGLE_TUPLE: break;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK: {
        r.reset();
        std::optional<Error> err = drain(c_);
        done_ = true;
        if (err) throw *err;
        return nullptr;
      }
      default: {
        Error err = c_.errorOf(r.get());
        r.reset();
        drain(c_);
        done_ = true;
        throw err;
      }
    }
    if (types_.empty()) {
      int n = PQnfields(r.get());
      types_.resize(static_cast<std::size_t>(n));
      for (int j = 0; j < n; ++j) types_[static_cast<std::size_t>(j)] = PQftype(r.get(), j);
    }
    current_ = std::move(r);
    return current_.get();
  }

  PgConnection& c_;
  PgFormat format_;
  std::vector<Oid> types_;
  Result current_;
  std::vector<std::string> scratch_;  // byteas decoded from text, per column
  bool done_ = false;
};

// libpq's connection failures quote option values ("invalid sslmode value:
// \"...\""); a password typed into the wrong place would show there. Every
// quoted fragment that holds the password is replaced by an ellipsis.
std::string withoutPassword(PGconn* c, std::string msg) {
  std::string password;
  PQconninfoOption* opts = PQconninfo(c);
  for (PQconninfoOption* o = opts; o && o->keyword; ++o)
    if (std::string_view(o->keyword) == "password" && o->val) password = o->val;
  PQconninfoFree(opts);
  if (password.empty()) return msg;
  std::string out;
  std::size_t i = 0;
  for (std::size_t open; (open = msg.find('"', i)) != std::string::npos;) {
    std::size_t close = msg.find('"', open + 1);
    if (close == std::string::npos) break;
    std::string_view inner(msg.data() + open + 1, close - open - 1);
    out.append(msg, i, open - i);
    out += inner.find(password) != std::string_view::npos ? "\"…\"" : msg.substr(open, close - open + 1);
    i = close + 1;
  }
  return out + msg.substr(i);
}

}  // namespace

std::string connectFailureLine(std::string_view message) {
  // Every attempt's text starts a line with libpq's "connection to server
  // " and runs to the next such line; the server is named up to " failed:".
  constexpr std::string_view kAttempt = "connection to server ";
  std::vector<std::string_view> attempts;
  std::size_t start = 0;
  for (std::size_t at = 0; at < message.size(); at = message.find('\n', at) + 1) {
    if (at > 0 && message.substr(at).rfind(kAttempt, 0) == 0) {
      attempts.push_back(message.substr(start, at - start));
      start = at;
    }
    if (message.find('\n', at) == std::string_view::npos) break;
  }
  attempts.push_back(message.substr(start));
  std::vector<std::string_view> servers;
  std::string kept;
  for (std::string_view a : attempts) {
    std::string_view server = a.rfind(kAttempt, 0) == 0 ? a.substr(0, a.find(" failed:")) : std::string_view();
    if (!server.empty() && std::find(servers.begin(), servers.end(), server) != servers.end()) continue;
    servers.push_back(server);
    kept += a;
  }
  return oneLine(kept);
}

std::unique_ptr<PgConnection> PgConnection::connect(const std::string& dsn) {
  PgSessionKeywords k = pgSessionKeywords(pgConnectParams(dsn));
  std::vector<const char*> keys, vals;
  for (std::size_t i = 0; i < k.keys.size(); ++i) {
    keys.push_back(k.keys[i].c_str());
    vals.push_back(k.values[i].c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn* c = PQconnectdbParams(keys.data(), vals.data(), 1);
  if (c == nullptr) throw Error(msg::fill(msg::kOutOfMemoryConnecting));
  std::unique_ptr<PgConnection> conn(new PgConnection(c));
  if (PQstatus(c) != CONNECTION_OK) throw Error::driver(withoutPassword(c, connectFailureLine(PQerrorMessage(c))));
  PQsetNoticeReceiver(c, receiveNotice, conn.get());
  conn->settle(k.zeroAfterConnect);
  conn->watchForInterrupt();
  return conn;
}

namespace {
std::string parameterStatus(PGconn* c, const char* name) {
  const char* v = PQparameterStatus(c, name);
  return v ? v : "";
}
}  // namespace

void PgConnection::settle(const std::vector<std::string>& zero) {
  // A conversion on the way would store other bytes than the source holds,
  // and the verification, reading back through the same conversion, would
  // not see it. SQL_ASCII stores the bytes as sent.
  std::string server = parameterStatus(conn_, "server_encoding");
  if (server != "UTF8" && server != "SQL_ASCII")
    throw Error(msg::fill(msg::kServerEncoding, server));
  if (parameterStatus(conn_, "client_encoding") != "UTF8") PQsetClientEncoding(conn_, "UTF8");
  if (std::string client = parameterStatus(conn_, "client_encoding"); client != "UTF8")
    throw Error(msg::fill(msg::kClientEncoding, client));
  // Doubles are read back as text: a database or a DSN that rounds them
  // (extra_float_digits below 1) would give other values than were stored,
  // so this one is set whatever they say. The tool's timeouts are set here,
  // after connecting, so that PGOPTIONS or the database cannot bring them
  // back (only the DSN names them, and then they are left as it says);
  // idle_session_timeout exists from server 14 on, hence through pg_settings.
  std::string sql = "SET extra_float_digits = 3";
  if (!zero.empty()) {
    std::string names;
    for (const std::string& n : zero) names += cat(names.empty() ? "'" : ", '", n, "'");
    sql += cat("; SELECT set_config(name, '0', false) FROM pg_settings WHERE name IN (", names, ")");
  }
  // The server's side of a silent network: its keepalives and user timeout
  // end the session of a client that vanished (and with it the client's
  // locks) within about a minute, and a statement still running for it is
  // stopped by the connection check. Not every supported server has them
  // (client_connection_check_interval from 14 on), hence through
  // pg_settings; a value the connection string or PGOPTIONS gave (the
  // "client" source) is left as it is.
  sql += "; SELECT set_config(s.name, d.value, false) FROM pg_settings s "
         "JOIN (VALUES ('tcp_keepalives_idle', '15'), ('tcp_keepalives_interval', '5'), "
         "('tcp_keepalives_count', '3'), ('tcp_user_timeout', '30000'), "
         "('client_connection_check_interval', '10000')) AS d(name, value) ON s.name = d.name "
         "WHERE s.source <> 'client'";
  exec(sql);
}

PgConnection::PgConnection(PGconn* c) : conn_(c), created_(std::chrono::steady_clock::now()) {}

// Notices are not shown. A FATAL one is the server's reason for ending the
// session that libpq met outside a query (it arrived during COPY data, say,
// and is parsed once the connection has gone): kept for errorOf.
void PgConnection::receiveNotice(void* self, const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr || (std::string_view(severity) != "FATAL" && std::string_view(severity) != "PANIC")) return;
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (primary == nullptr || *primary == '\0') return;
  static_cast<PgConnection*>(self)->farewell_ = Error::postgres(oneLine(primary), code != nullptr ? code : "");
}

void PgConnection::readFarewell() {
  if (!broken()) return;
  // Each call parses what is left in libpq's input; on a broken connection
  // none waits for the network.
  for (int i = 0; i < 4; ++i)
    if (Result r{PQgetResult(conn_)}; !r) break;
}

PgConnection::~PgConnection() {
  onInterrupt_.reset();  // before the socket goes: the hook may shut it down
  PQfinish(conn_);
}

void PgConnection::watchForInterrupt() {
  cancel_ = std::make_shared<CancelRequest>(conn_);
  // A statement the server is running (or a lock it waits for) is cancelled,
  // so the command's thread gets an error back and unwinds. A cancel that
  // reaches an idle connection does nothing. A server that cannot be reached
  // gets no cancel and sends nothing back, so once the stop is overdue the
  // socket is shut down: whatever waits on it fails at once, and the server
  // ends the session (rolling back) when it notices.
  std::shared_ptr<CancelRequest> cancel = cancel_;
  int socket = PQsocket(conn_);
  onInterrupt_ = std::make_unique<interrupt::OnInterrupt>([cancel, socket] {
    if (interrupt::stopOverdue() && socket >= 0)
      ::shutdown(socket, SHUT_RDWR);
    else
      cancel->send();
  });
}

bool PgConnection::broken() const { return PQstatus(conn_) != CONNECTION_OK; }

bool PgConnection::stillOpen() {
  if (broken()) return false;
  pollfd p{PQsocket(conn_), POLLIN, 0};
  if (p.fd < 0) return false;
  // An idle connection has nothing to read unless the server is ending it
  // (its farewell message, then end of file). Any such connection is given
  // up: at worst a healthy one that got an unsolicited notice is reopened.
  return ::poll(&p, 1, 0) == 0;
}

bool PgConnection::reusable() const {
  return !broken() && PQtransactionStatus(conn_) == PQTRANS_IDLE && PQpipelineStatus(conn_) == PQ_PIPELINE_OFF &&
         largestMessage_ <= kKeptMessageBytes;
}

Error PgConnection::errorOf(const PGresult* r) const {
  const char* own = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (farewell_ && broken() && (own == nullptr || *own == '\0')) return *farewell_;
  if (r != nullptr) {
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    std::string sqlstate = code != nullptr ? code : "";
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    auto field = [&](int which) {
      const char* f = PQresultErrorField(r, which);
      return std::string(f != nullptr ? f : "");
    };
    if (primary != nullptr && *primary != '\0')
      return Error::postgres(oneLine(primary), sqlstate)
          .withServerFields({field(PG_DIAG_CONSTRAINT_NAME), oneLine(field(PG_DIAG_MESSAGE_DETAIL)), field(PG_DIAG_CONTEXT)});
    const char* m = PQresultErrorMessage(r);
    if (m != nullptr && *m != '\0') return Error::postgres(oneLine(m), sqlstate);
  }
  std::string m = oneLine(PQerrorMessage(conn_));
  return Error::driver(m.empty() ? msg::fill(msg::kUnknownPostgresError) : m);
}

namespace {

// A cancel reaches only a statement the server is running: one sent after
// the operator's signal would run (or wait on a lock) unbroken, so none is.
void refuseAfterInterrupt() { interrupt::throwIfRequested(); }

}  // namespace

std::string PgConnection::execTag(const std::string& sql) {
  refuseAfterInterrupt();
  if (!PQsendQuery(conn_, sql.c_str())) throw errorOf(nullptr);
  PQsetSingleRowMode(conn_);
  return collectTag();
}

void PgConnection::execWatched(const std::string& sql, std::chrono::milliseconds after,
                               const std::function<void()>& slow) {
  refuseAfterInterrupt();
  if (!PQsendQuery(conn_, sql.c_str())) throw errorOf(nullptr);
  PQsetSingleRowMode(conn_);
  auto deadline = std::chrono::steady_clock::now() + after;
  // Waits for the first answer until the deadline; from then on the usual
  // blocking read takes over. A cancel (an interrupt) makes the server answer.
  while (PQconsumeInput(conn_) && PQisBusy(conn_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      try {
        if (slow) slow();
      } catch (...) {
        collectTag();  // the statement's answer still comes before anything else
        throw;
      }
      break;
    }
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
  collectTag();
}

std::string PgConnection::collectTag() {
  std::optional<Error> err;
  std::string tag;
  while (Result r{PQgetResult(conn_)}) {
    if (failed(r.get())) {
      if (!err) err = errorOf(r.get());
    } else if (PQresultStatus(r.get()) != PGRES_SINGLE_TUPLE) {
      tag = PQcmdStatus(r.get());
    }
  }
  if (err) throw *err;
  return tag;
}

void PgConnection::exec(const std::string& sql) { execTag(sql); }

const std::vector<Oid>& PgConnection::paramTypes() {
  auto it = types_.find(sql_);
  if (it != types_.end()) return it->second;
  // Ask the server (through the unnamed statement, replaced each time).
  std::vector<Oid> types = prepareUnnamed(sql_);
  if (types_.size() >= 256) types_.clear();
  return types_.emplace(sql_, std::move(types)).first->second;
}

Result PgConnection::describeUnnamed(const std::string& sql) {
  refuseAfterInterrupt();
  Result prep{PQprepare(conn_, "", sql.c_str(), 0, nullptr)};
  if (!prep || failed(prep.get())) throw errorOf(prep.get());
  Result desc{PQdescribePrepared(conn_, "")};
  if (!desc || failed(desc.get())) throw errorOf(desc.get());
  return desc;
}

std::vector<Oid> PgConnection::prepareUnnamed(const std::string& sql) {
  Result desc = describeUnnamed(sql);
  std::vector<Oid> types;
  types.reserve(static_cast<std::size_t>(PQnparams(desc.get())));
  for (int k = 0; k < PQnparams(desc.get()); ++k) types.push_back(PQparamtype(desc.get(), k));
  return types;
}

void PgConnection::send(std::string_view sql, const std::vector<Value>& params) {
  sql_.assign(sql.data(), sql.size());
  const Oid* declared = nullptr;
  if (pgNeedsParamTypes(params)) {
    // Texts and byte strings are encoded by the parameter's type; sending
    // the types along makes the server read them exactly as described.
    const std::vector<Oid>& types = paramTypes();
    params_.encode(params, types);
    if (types.size() == params.size()) declared = types.data();
  } else {
    params_.encode(params, {});
  }
  noteMessageBytes(params_.bytes());
  refuseAfterInterrupt();
  if (!PQsendQueryParams(conn_, sql_.c_str(), params_.count(), declared, params_.values(), params_.lengths(),
                         params_.formats(), 0))
    throw errorOf(nullptr);
  PQsetSingleRowMode(conn_);
}

void PgConnection::execParams(std::string_view sql, const std::vector<Value>& params) {
  send(sql, params);
  if (std::optional<Error> err = drain(*this)) throw *err;
}

bool PgConnection::queryRow(std::string_view sql, const std::vector<Value>& params, std::vector<Value>& row) {
  send(sql, params);
  PgRowStream rows(*this, PgFormat::Text);
  if (!rows.next(row)) return false;
  std::vector<Value> rest;
  while (rows.next(rest)) {
  }
  return true;
}

std::unique_ptr<RowStream> PgConnection::query(std::string_view sql, const std::vector<Value>& params) {
  send(sql, params);
  return std::make_unique<PgRowStream>(*this, PgFormat::Text);
}

std::unique_ptr<RowStream> PgConnection::queryBinary(std::string_view sql) {
  sql_.assign(sql.data(), sql.size());
  Result desc = describeUnnamed(sql_);
  PgFormat format = PgFormat::Binary;
  for (int j = 0; j < PQnfields(desc.get()); ++j)
    if (!pgBinaryReadable(PQftype(desc.get(), j))) format = PgFormat::Text;
  refuseAfterInterrupt();
  if (!PQsendQueryPrepared(conn_, "", 0, nullptr, nullptr, nullptr, static_cast<int>(format))) throw errorOf(nullptr);
  PQsetSingleRowMode(conn_);
  return std::make_unique<PgRowStream>(*this, format);
}

}  // namespace ferrowain::sql
