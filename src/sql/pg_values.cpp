#include "sql/pg_values.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/error.h"
#include "common/messages.h"

namespace ferrowain::sql {

namespace {

// Type OIDs from the server's catalogue (stable since forever).
constexpr Oid kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
              kJson = 114, kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea in hex form ("\x0a1b") or, where the server is set to it, escape form.
std::string decodeBytea(std::string_view t) {
  std::string out;
  if (t.size() >= 2 && t[0] == '\\' && t[1] == 'x') {
    out.reserve((t.size() - 2) / 2);
    for (std::size_t i = 2; i + 1 < t.size(); i += 2) {
      int hi = hexValue(t[i]), lo = hexValue(t[i + 1]);
      if (hi < 0 || lo < 0) throw Error(msg::fill(msg::kBadByteaFromServer));
      out += static_cast<char>(hi * 16 + lo);
    }
    return out;
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\') {
      out += t[i];
    } else if (i + 1 < t.size() && t[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < t.size()) {
      out += static_cast<char>((t[i + 1] - '0') * 64 + (t[i + 2] - '0') * 8 + (t[i + 3] - '0'));
      i += 3;
    } else {
      throw Error(msg::fill(msg::kBadByteaFromServer));
    }
  }
  return out;
}

}  // namespace

void decodePgField(Oid type, const char* data, int len, bool isNull, Value& v) {
  if (isNull) {
    v.setNull();
    return;
  }
  std::string_view t(data, static_cast<std::size_t>(len));
  switch (type) {
    case kBool: v.setBool(t == "t"); return;
    case kInt2:
    case kInt4:
    case kInt8: {
      int64_t x = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), x);
      if (r.ec != std::errc() || r.ptr != t.data() + t.size()) throw Error(msg::fill(msg::kBadIntegerFromServer, t));
      v.setInt(x);
      return;
    }
    case kFloat4:
    case kFloat8: {
      double x = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), x);
      if (r.ec != std::errc() || r.ptr != t.data() + t.size()) throw Error(msg::fill(msg::kBadFloatFromServer, t));
      v.setFloat(x);
      return;
    }
    case kBytea: {
      v.kind = Value::Kind::Bytes;
      v.s = decodeBytea(t);
      return;
    }
    default: v.setText(t);
  }
}

bool pgTakesRawText(Oid type) {
  switch (type) {
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kJson:
    case kUnknown:
    case kBytea: return true;
    default: return false;
  }
}

bool pgNeedsParamTypes(const std::vector<Value>& params) {
  for (const Value& v : params)
    if (v.kind == Value::Kind::Text || v.kind == Value::Kind::Bytes) return true;
  return false;
}

std::string pgFloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void PgParams::encode(const std::vector<Value>& params, const std::vector<Oid>& types) {
  std::size_t n = params.size();
  text_.resize(n);
  values_.assign(n, nullptr);
  lengths_.assign(n, 0);
  formats_.assign(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    const Value& v = params[k];
    std::string& t = text_[k];
    switch (v.kind) {
      case Value::Kind::Null: continue;
      case Value::Kind::Int: t = std::to_string(v.i); break;
      case Value::Kind::Float: t = pgFloatText(v.f); break;
      case Value::Kind::Bool: t = v.b ? "t" : "f"; break;
      case Value::Kind::Bytes:
        values_[k] = v.s.data();
        lengths_[k] = static_cast<int>(v.s.size());
        formats_[k] = 1;
        continue;
      case Value::Kind::Text: {
        Oid type = k < types.size() ? types[k] : 0;
        if (k < types.size() && pgTakesRawText(type)) {
          values_[k] = v.s.data();
          lengths_[k] = static_cast<int>(v.s.size());
          formats_[k] = 1;
          continue;
        }
        if (std::memchr(v.s.data(), '\0', v.s.size()) != nullptr)
          throw Error(msg::fill(msg::kParameterHasNul, k + 1, static_cast<int64_t>(type)));
        values_[k] = v.s.c_str();
        lengths_[k] = static_cast<int>(v.s.size());
        continue;
      }
    }
    values_[k] = t.c_str();
    lengths_[k] = static_cast<int>(t.size());
  }
}

}  // namespace ferrowain::sql
