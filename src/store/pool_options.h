// Connection-pool settings of the target store and their defaults.
#pragma once

#include <cstdint>
#include <string>

namespace ferrowain::store {

struct PoolOptions {
  int64_t maxOpenConn = 0;         // connections; 0 or less: the default
  int64_t maxIdleConn = 0;         // connections; 0 or less: the default
  int64_t connMaxIdleTimeSec = 0;  // seconds; 0 or less: the default
  int64_t connMaxLifetimeSec = 0;  // seconds; 0 or less: no lifetime limit
  int64_t queryTimeoutSec = 0;     // seconds; 0 or less: no statement timeout

  // These options with the defaults of DefaultPGPool (as it is now) filled in.
  PoolOptions effective() const;
};

// The defaults. A variable on purpose: opening reads it at the moment of the call.
extern PoolOptions DefaultPGPool;

// Adds key=value to a connection string: after "?" or "&" in URL form,
// after a space in key=value form, alone for an empty or blank string.
// Nothing is escaped and an existing key of the same name is not looked for.
std::string appendPGRuntimeParam(const std::string& dsn, const std::string& key, const std::string& value);

}  // namespace ferrowain::store
