#include "store/pool_options.h"

namespace ferrowain::store {

PoolOptions DefaultPGPool{16, 8, 300, 0, 0};

PoolOptions PoolOptions::effective() const {
  PoolOptions out = *this;
  if (out.MaxOpenConn <= 0) out.MaxOpenConn = DefaultPGPool.MaxOpenConn;
  if (out.MaxIdleConn <= 0) out.MaxIdleConn = DefaultPGPool.MaxIdleConn;
  if (out.ConnMaxIdleTimeSec <= 0) out.ConnMaxIdleTimeSec = DefaultPGPool.ConnMaxIdleTimeSec;
  return out;
}

std::string AppendPGRuntimeParam(const std::string& dsn, const std::string& key, const std::string& value) {
  std::string kv = key + "=" + value;
  if (dsn.find("://") != std::string::npos) return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + kv;
  if (dsn.find_first_not_of(" \t\n\r\v\f") != std::string::npos) return dsn + " " + kv;
  return kv;
}

std::string withPGRuntimeParam(const std::string& dsn, const std::string& key, const std::string& value) {
  return AppendPGRuntimeParam(dsn, key, value);
}

}  // namespace ferrowain::store
