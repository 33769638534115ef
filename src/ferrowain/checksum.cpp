#include "ferrowain/checksum.h"

#include "common/digest.h"
#include "common/error.h"
#include "common/json.h"
#include "ferrowain/progress.h"
#include "sql/pg_pool.h"
#include "sql/sqlite.h"

namespace ferrowain {

using sql::Value;

std::string quoteName(std::string_view name, std::string_view quote) {
  std::string out(quote);
  for (std::size_t at = 0;;) {
    std::size_t q = quote.empty() ? std::string_view::npos : name.find(quote, at);
    out.append(name.substr(at, q == std::string_view::npos ? q : q - at));
    if (q == std::string_view::npos) break;
    out.append(quote).append(quote);
    at = q + quote.size();
  }
  out.append(quote);
  return out;
}

std::string quoteJoin(const std::vector<std::string>& names, std::string_view quote) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back(',');
    out += quoteName(names[i], quote);
  }
  return out;
}

bool sqliteBool(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Bool: return v.b;
    case Value::Kind::Int: return v.i != 0;
    default: return false;
  }
}

Value normalize(const Value& v, bool isBool) {
  if (isBool) return Value::boolean(sqliteBool(v));
  if (v.kind == Value::Kind::Bytes) return Value::text(base64(v.s));
  return v;
}

// Encodes rows of one column list. The per-column prefix {"K":"name","V": is
// built once, so a row costs only its values.
class RowEncoder {
 public:
  RowEncoder(const std::vector<std::string>& columns, const BoolSet& bools) {
    prefixes_.reserve(columns.size());
    isBool_.reserve(columns.size());
    for (const std::string& c : columns) {
      std::string p = "{\"K\":";
      appendJsonString(p, c);
      p += ",\"V\":";
      prefixes_.push_back(std::move(p));
      isBool_.push_back(bools.count(c) != 0);
    }
  }

  // Replaces out with the canonical text of values.
  void encode(const std::vector<Value>& values, std::string& out) const {
    if (values.size() != prefixes_.size())
      throw Error(cat("row has ", values.size(), " values for ", prefixes_.size(), " columns"));
    out.clear();
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out.push_back(',');
      out += prefixes_[i];
      if (isBool_[i]) {
        out += sqliteBool(values[i]) ? "true" : "false";
      } else {
        appendValue(values[i], out);
      }
      out.push_back('}');
    }
    out.push_back(']');
  }

 private:
  static void appendValue(const Value& v, std::string& out) {
    switch (v.kind) {
      case Value::Kind::Null: out += "null"; break;
      case Value::Kind::Bool: out += v.b ? "true" : "false"; break;
      case Value::Kind::Int: appendJsonInt(out, v.i); break;
      case Value::Kind::Float: appendJsonFloat(out, v.f); break;
      case Value::Kind::Text: appendJsonString(out, v.s); break;
      case Value::Kind::Bytes:
        // The Base64 alphabet needs no escaping.
        out.push_back('"');
        appendBase64(out, v.s);
        out.push_back('"');
        break;
    }
  }

  std::vector<std::string> prefixes_;
  std::vector<bool> isBool_;
};



std::string canonicalRow(const std::vector<std::string>& columns, const std::vector<Value>& values,
                         const BoolSet& bools) {
  std::string out;
  RowEncoder(columns, bools).encode(values, out);
  return out;
}

std::string hashChain(std::string_view previous, std::string_view rowText) {
  Sha256 h;
  h.update(previous);
  h.update("|", 1);
  h.update(rowText);
  return h.finishHex();
}

ChecksumChain::ChecksumChain(const std::vector<std::string>& columns, const BoolSet& bools)
    : encoder_(std::make_unique<RowEncoder>(columns, bools)) {}

ChecksumChain::~ChecksumChain() = default;

void ChecksumChain::add(const std::vector<Value>& row) {
  encoder_->encode(row, text_);
  sha_.update(sum_.checksum);
  sha_.update("|", 1);
  sha_.update(text_);
  sha_.finishHex(sum_.checksum);
  ++sum_.count;
}

TableSum scanChecksum(sql::RowStream& rows, const std::vector<std::string>& columns, const BoolSet& bools,
                      RowProgress* progress) {
  ChecksumChain chain(columns, bools);
  std::vector<Value> row;
  while (rows.next(row)) {
    chain.add(row);
    if (progress) progress->tick(chain.sum().count);
  }
  if (progress) progress->done(chain.sum().count);
  return chain.sum();
}

std::string scanStatement(const std::string& table, const std::vector<std::string>& columns,
                          const std::vector<std::string>& keys, const std::set<std::string>& byteOrderKeys) {
  std::string sql = "SELECT " + quoteJoin(columns, "\"") + " FROM " + quoteName(table) + " ORDER BY ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) sql.push_back(',');
    sql += quoteName(keys[i]);
    if (byteOrderKeys.count(keys[i])) sql += " COLLATE \"C\"";
  }
  return sql;
}

TableSum sourceScan(sql::SqliteDb& src, const std::string& table, const std::vector<std::string>& columns,
                    const std::vector<std::string>& keys, const BoolSet& bools, RowProgress* progress) {
  sql::SqliteStmt rows = src.prepare(scanStatement(table, columns, keys));
  return scanChecksum(rows, columns, bools, progress);
}

TableSum targetScan(sql::PgPool& db, const std::string& table, const std::vector<std::string>& columns,
                    const std::vector<std::string>& keys, const BoolSet& bools,
                    const std::set<std::string>& textKeys, RowProgress* progress) {
  std::unique_ptr<sql::RowStream> rows = db.query(scanStatement(table, columns, keys, textKeys));
  return scanChecksum(*rows, columns, bools, progress);
}

}  // namespace ferrowain
