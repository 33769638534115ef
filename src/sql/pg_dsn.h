// Connection strings for libpq.
//
// libpq refuses keys it does not know, yet a connection string may carry a
// server run-time parameter (statement_timeout=...) that must reach the
// server as a setting. Such keys are taken out of the string and turned into
// "-c key=value" arguments of libpq's "options", merged with any options the
// string already holds. Both forms are handled: key=value text and
// postgres:// URLs with a query part.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ferrowain::sql {

struct PgConnectParams {
  std::string conninfo;  // the connection string without the run-time keys
  std::vector<std::pair<std::string, std::string>> runtime;  // run-time keys in order
  std::string options;   // libpq "options" to pass (the string's own plus "-c" arguments); "" = none
};

// Splits dsn as described above. Throws Error for a string libpq cannot
// parse; the message never repeats the string's values (it may hold a password).
PgConnectParams pgConnectParams(const std::string& dsn);

// True when key is a connection keyword libpq itself understands.
bool isLibpqKeyword(const std::string& key);

}  // namespace ferrowain::sql
