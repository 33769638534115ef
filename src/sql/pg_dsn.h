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

#include <string>
#include <utility>
#include <vector>

namespace ferrowain::sql {

struct PgConnectParams {
  std::string conninfo;  // the connection string without the run-time keys
  std::vector<std::pair<std::string, std::string>> runtime;  // run-time keys in order
  std::string options;   // libpq "options" to pass (the string's own plus "-c" arguments); "" = none
  bool ownOptions = false;  // the string sets "options" itself
};

// The keywords and values a session is opened with (PQconnectdbParams with
// expand_dbname): the string itself, then what every session of the tool
// holds unless the string says otherwise: statement_timeout and
// idle_in_transaction_session_timeout 0, application_name "ferrowain"; and
// whatever the string says, UTF8 as client encoding.
struct PgSessionKeywords {
  std::vector<std::string> keys, values;
};
PgSessionKeywords pgSessionKeywords(const PgConnectParams& p);

// Splits dsn as described above. Throws Error for a string libpq cannot
// parse; the message never repeats the string's values (it may hold a password).
PgConnectParams pgConnectParams(const std::string& dsn);

// True when key is a connection keyword libpq itself understands.
bool isLibpqKeyword(const std::string& key);

}  // namespace ferrowain::sql
