/*
 * Fills unset pool limits from a changeable set of defaults and adds runtime parameters to
 * PostgreSQL connection strings.
 */
#include "store/pool_options.h"

namespace ferrowain::store {

PoolOptions DefaultPGPool{16, 8, 300, 0, 0};

PoolOptions PoolOptions::effective() const {
  PoolOptions out = *this;
  // Only these three fields have a default to fall back on; for the lifetime and the query
  // timeout, 0 or less is itself a setting.
  if (out.maxOpenConn <= 0) out.maxOpenConn = DefaultPGPool.maxOpenConn;
  if (out.maxIdleConn <= 0) out.maxIdleConn = DefaultPGPool.maxIdleConn;
  if (out.connMaxIdleTimeSec <= 0) out.connMaxIdleTimeSec = DefaultPGPool.connMaxIdleTimeSec;
  return out;
}

std::string appendPGRuntimeParam(const std::string& dsn, const std::string& key, const std::string& value) {
  std::string kv = key + "=" + value;
  if (dsn.find("://") != std::string::npos) return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + kv;
  if (dsn.find_first_not_of(" \t\n\r\v\f") != std::string::npos) return dsn + " " + kv;
  return kv;
}

}  // namespace ferrowain::store
