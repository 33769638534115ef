/*
 * Rewrites placeholders for PostgreSQL and hands out one shared instance of each dialect, built on
 * first use.
 */
#include "store/dialect.h"

namespace ferrowain::store {

std::string PostgresDialect::rebind(std::string_view query) const {
  std::string out;
  out.reserve(query.size() + 8);
  int n = 0;
  for (char c : query) {
    if (c == '?') {
      out += '$';
      // Numbering starts at 1: a=? AND b=? becomes a=$1 AND b=$2.
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

const Dialect& postgresDialect() {
  static const PostgresDialect d;
  return d;
}

const Dialect& sqliteDialect() {
  static const SqliteDialect d;
  return d;
}

}  // namespace ferrowain::store
