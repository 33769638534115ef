// Connection strings for libpq.
//
// libpq refuses keys it does not know, yet a connection string may carry the
// server run-time parameter statement_timeout=..., which must reach the
// server as a setting. That key is taken out of the string and turned into a
// "-c key=value" argument of libpq's "options", merged with any options the
// string already holds; any other unknown key is refused as libpq refuses it.
// Both forms are handled: key=value text and postgres:// URLs with a query
// part.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ferrowain::sql {

struct PgConnectParams {
  std::string conninfo;  // the connection string without the run-time keys
  std::vector<std::pair<std::string, std::string>> runtime;  // run-time keys in order
  std::string options;   // libpq "options" to pass (the string's own plus "-c" arguments); "" = none
  bool ownOptions = false;  // the string sets "options" itself
  std::set<std::string> settings;  // server settings the string names (its run-time keys and its options' -c)
  std::vector<std::string> keys;  // the libpq keywords the string sets (a value, even empty)
};

// The keywords and values a session is opened with (PQconnectdbParams with
// expand_dbname): the string itself, its options after PGOPTIONS (as libpq
// would use it when the string has none), UTF8 as client encoding whatever
// the string says, and application_name "ferrowain" unless the string or
// PGAPPNAME names one. The tool's own timeouts are 0 in the options after
// PGOPTIONS and before the string's own, and set again after connecting
// (zeroAfterConnect: for a pooler that drops the options, and for
// idle_session_timeout, which older servers refuse at startup): only the
// string, never PGOPTIONS or the database, can set them. Unless the string
// says otherwise, every session also has TCP keepalives and a TCP user
// timeout (kClientTcpTimeouts), so that a server that went silent fails the
// session in about half a minute instead of the hours the system's defaults
// wait.
struct PgSessionKeywords {
  std::vector<std::string> keys, values;
  std::vector<std::string> zeroAfterConnect;  // of the tool's timeouts, those the string does not name
};
PgSessionKeywords pgSessionKeywords(const PgConnectParams& p);

// The client side's defaults for a silent network, each used unless the
// string sets that keyword itself.
struct PgDefaultKeyword {
  const char* key;
  const char* value;
};
inline constexpr PgDefaultKeyword kClientTcpTimeouts[] = {
    {"keepalives", "1"},          {"keepalives_idle", "15"}, {"keepalives_interval", "5"},
    {"keepalives_count", "3"},    {"tcp_user_timeout", "30000"},
};

// Splits dsn as described above. Throws Error for a string libpq cannot
// parse; the message never repeats the string's values (it may hold a password).
PgConnectParams pgConnectParams(const std::string& dsn);

// True when key is a connection keyword libpq itself understands.
bool isLibpqKeyword(const std::string& key);

}  // namespace ferrowain::sql
