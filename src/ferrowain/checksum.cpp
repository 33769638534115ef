/*
 * Turns each table row into a canonical JSON text and chains the SHA-256 digests of those texts
 * into a count and checksum per table. sourceScan and targetScan run a key-ordered select,
 * chainRows pulls its rows through a ChecksumChain, and the chain has a RowEncoder write the text.
 * Each digest covers the one before it, so two tables agree only if the same rows come in the same
 * order.
 */
#include "ferrowain/checksum.h"

#include "checksum/value_form.h"
#include "common/digest.h"
#include "common/error.h"
#include "common/json.h"
#include "ferrowain/progress.h"
#include "sql/pg_pool.h"
#include "sql/sqlite.h"

namespace ferrowain {

using sql::Value;

// Doubles each quote found inside the name: with " as the quote, a"b becomes "a""b".
std::string quoteName(std::string_view name, std::string_view quote) {
  std::string out(quote);
  for (std::size_t at = 0;;) {
    // An empty quote would match at once without ever moving at forward, so the search is skipped
    // and the name is copied unchanged.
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

// Only a true boolean or a nonzero integer counts as true. Null, floats, text and bytes give
// false, even the text 1.
bool sqliteBool(const sql::ValueView& v) {
  switch (v.kind) {
    case Value::Kind::Bool: return v.b;
    case Value::Kind::Int: return v.i != 0;
    default: return false;
  }
}

// The boolean rule comes first, so bytes or null in a boolean column become false rather than
// Base64 text or null.
Value normalize(const Value& v, bool isBool) {
  if (isBool) return Value::boolean(sqliteBool(v));
  if (v.kind == Value::Kind::Bytes) return Value::text(base64(v.s));
  return v;
}

// Encodes rows of one column list. The text between two values, "[" or "},"
// then {"K":"name","V":, is built once per column, so a row costs only its
// values.
class RowEncoder {
 public:
  // For columns id and name, the row 7, x reads [{"K":"id","V":7},{"K":"name","V":"x"}]; the
  // second head, },{"K":"name","V": also closes the first object.
  RowEncoder(const std::vector<std::string>& columns, const BoolSet& bools) {
    heads_.reserve(columns.size());
    isBool_.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      std::string h = i == 0 ? "[" : "},";
      h += "{\"K\":";
      appendJsonString(h, columns[i]);
      h += ",\"V\":";
      heads_.push_back(std::move(h));
      isBool_.push_back(bools.count(columns[i]) != 0);
    }
  }

  // Appends the canonical text of values to out.
  void encode(const sql::ValueView* values, std::size_t n, std::string& out) const {
    // Checked before anything is appended, so a row of the wrong width leaves out untouched.
    if (n != heads_.size()) throw Error(cat("row has ", n, " values for ", heads_.size(), " columns"));
    if (n == 0) {
      out += "[]";
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      out += heads_[i];
      if (isBool_[i]) {
        out += sqliteBool(values[i]) ? "true" : "false";
      } else {
        appendValue(values[i], out);
      }
    }
    out += "}]";
  }

 private:
  static void appendValue(const sql::ValueView& v, std::string& out) {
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

  std::vector<std::string> heads_;
  std::vector<bool> isBool_;
};

std::string canonicalRow(const std::vector<std::string>& columns, const std::vector<Value>& values,
                         const BoolSet& bools) {
  std::vector<sql::ValueView> views(values.begin(), values.end());
  std::string out;
  RowEncoder(columns, bools).encode(views.data(), views.size(), out);
  return out;
}

// One link of the chain on its own: with previous empty for the first row and the last hex digest
// after that, it gives the same checksums as ChecksumChain::add.
std::string hashChain(std::string_view previous, std::string_view rowText) {
  Sha256 h;
  h.update(previous);
  h.update("|", 1);
  h.update(rowText);
  return h.finishHex();
}

namespace {
constexpr std::size_t kDigestHex = 64;
}  // namespace

ChecksumChain::ChecksumChain(const std::vector<std::string>& columns, const BoolSet& bools)
    : encoder_(std::make_unique<RowEncoder>(columns, bools)) {
  // Only holds the place of a digest; these zeros are never hashed, because add starts at the "|"
  // for the first row.
  text_.assign(kDigestHex, '0');
  text_.push_back('|');
}

ChecksumChain::~ChecksumChain() = default;

void ChecksumChain::add(const std::vector<Value>& row) {
  views_.assign(row.begin(), row.end());
  add(views_);
}

void ChecksumChain::add(const std::vector<sql::ValueView>& row) {
  // text_ holds the previous checksum, "|" and the row's text, so the digest
  // is one update over one buffer; before the first row there is no
  // previous checksum and the digest starts at the "|".
  text_.resize(kDigestHex + 1);
  encoder_->encode(row.data(), row.size(), text_);
  // A row text of 30 bytes hashes 31 bytes as the first row and 64 + 1 + 30 = 95 as a later one.
  std::size_t from = sum_.count == 0 ? kDigestHex : 0;
  sha_.update(text_.data() + from, text_.size() - from);
  // Writes the new digest over the old one; the "|" at index 64 stays in place for the next row.
  sha_.finishHex(text_.data());
  sum_.checksum.assign(text_.data(), kDigestHex);
  ++sum_.count;
}

namespace {

// The scan loop over any stream whose next(row) fills Values or views.
template <class Stream, class Row>
TableSum chainRows(Stream& rows, bool (Stream::*next)(Row&), const std::vector<std::string>& columns,
                   const BoolSet& bools, RowProgress* progress, const RowForm* form = nullptr) {
  ChecksumChain chain(columns, bools);
  Row row;
  while ((rows.*next)(row)) {
    // Applied before hashing, so a source row gives the text its copy in the target should give.
    if (form) form->apply(row);
    chain.add(row);
    if (progress) progress->tick(chain.sum().count);
  }
  if (progress) progress->done(chain.sum().count);
  return chain.sum();
}

}  // namespace

TableSum scanChecksum(sql::RowStream& rows, const std::vector<std::string>& columns, const BoolSet& bools,
                      RowProgress* progress) {
  return chainRows(rows, &sql::RowStream::next, columns, bools, progress);
}

// keys must not be empty, or the statement ends at ORDER BY. A key in byteOrderKeys gets COLLATE
// "C", PostgreSQL's byte order, which matches SQLite's default text comparison; under a locale's
// order the same rows could come in another sequence and change the checksum.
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
                    const std::vector<std::string>& keys, const BoolSet& bools, RowProgress* progress,
                    const RowForm* form) {
  sql::SqliteStmt rows = src.prepare(scanStatement(table, columns, keys));
  // Views are enough here, since each row is hashed before the next is fetched.
  return chainRows(rows, &sql::SqliteStmt::nextView, columns, bools, progress, form);
}

// Applies no form: these rows are already as the target holds them.
TableSum targetScan(sql::PgPool& db, const std::string& table, const std::vector<std::string>& columns,
                    const std::vector<std::string>& keys, const BoolSet& bools,
                    const std::set<std::string>& textKeys, RowProgress* progress) {
  std::unique_ptr<sql::RowStream> rows = db.query(scanStatement(table, columns, keys, textKeys));
  return scanChecksum(*rows, columns, bools, progress);
}

}  // namespace ferrowain
