// Row checksums: a row count and a chain of SHA-256 digests over a canonical
// text of each row, read in key order. The same code runs over the SQLite
// source and the PostgreSQL target, and the canonical text is chosen so that a
// faithfully copied row gives the same text on both sides (SQLite's 0/1 against
// PostgreSQL's booleans, blobs against bytea). Checksums are stored and compared
// across runs, so the canonical form must never change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sql/row_stream.h"
#include "common/digest.h"
#include "sql/value.h"

namespace ferrowain {

class RowProgress;
class RowForm;

namespace sql {
class SqliteDb;
class PgPool;
}  // namespace sql

// Names of the columns whose values are booleans in the target.
using BoolSet = std::set<std::string, std::less<>>;

// name between quote characters, each quote character inside it doubled. Column
// and sequence names come from the target's catalogue, which whoever owns the
// target can fill with any text: doubling keeps such a name one identifier
// (or one literal), so it cannot change what a statement does.
std::string quoteName(std::string_view name, std::string_view quote = "\"");

// Each name quoted by quoteName, joined by ",".
std::string quoteJoin(const std::vector<std::string>& names, std::string_view quote);

// The boolean a source value stands for in a boolean column: a boolean as it
// is, an integer when non-zero, everything else (NULL, real, text, blob) false.
bool sqliteBool(const sql::ValueView& v);

// The canonical value: booleans per sqliteBool in a boolean column, a byte
// string as its Base64 text elsewhere, anything else unchanged.
sql::Value normalize(const sql::Value& v, bool isBool);

// The canonical text of one row: [{"K":name,"V":value},...] without spaces.
std::string canonicalRow(const std::vector<std::string>& columns, const std::vector<sql::Value>& values,
                         const BoolSet& bools);

// Lower-case hex SHA-256 of previous + "|" + rowText.
std::string hashChain(std::string_view previous, std::string_view rowText);

// Row count and checksum of one table (the checksum is "" for no rows).
struct TableSum {
  int64_t count = 0;
  std::string checksum;
  bool operator==(const TableSum&) const = default;
};

class RowEncoder;

// The chain of one table, fed row by row (in key order): what scanChecksum
// computes over a stream, for a loop that does more with each row (the copy).
class ChecksumChain {
 public:
  ChecksumChain(const std::vector<std::string>& columns, const BoolSet& bools);
  ~ChecksumChain();
  ChecksumChain(const ChecksumChain&) = delete;
  ChecksumChain& operator=(const ChecksumChain&) = delete;

  void add(const std::vector<sql::Value>& row);
  // The same over views, which need to stay valid only during the call.
  void add(const std::vector<sql::ValueView>& row);
  const TableSum& sum() const { return sum_; }

 private:
  std::unique_ptr<RowEncoder> encoder_;
  std::vector<sql::ValueView> views_;
  Sha256 sha_;
  std::string text_;  // the previous checksum, "|", then the current row's canonical text
  TableSum sum_;
};

// Reads the stream to its end and chains every row's canonical text. A read
// error throws; no partial result escapes.
TableSum scanChecksum(sql::RowStream& rows, const std::vector<std::string>& columns, const BoolSet& bools,
                      RowProgress* progress = nullptr);

// The scan statement: SELECT cols FROM "table" ORDER BY keys. Keys named in
// byteOrderKeys are ordered with COLLATE "C".
std::string scanStatement(const std::string& table, const std::vector<std::string>& columns,
                          const std::vector<std::string>& keys, const std::set<std::string>& byteOrderKeys = {});

// The source side: SQLite orders texts byte by byte already. With a form,
// every row is taken as the target columns hold it before it is chained (the
// copy chains its rows so), and a value the form refuses throws.
TableSum sourceScan(sql::SqliteDb& src, const std::string& table, const std::vector<std::string>& columns,
                    const std::vector<std::string>& keys, const BoolSet& bools, RowProgress* progress = nullptr,
                    const RowForm* form = nullptr);

// The target side. textKeys are the key columns of a text type: they are read
// in byte order, whatever the column's collation, so the rows arrive in the
// order the source scan gives them.
TableSum targetScan(sql::PgPool& db, const std::string& table, const std::vector<std::string>& columns,
                    const std::vector<std::string>& keys, const BoolSet& bools,
                    const std::set<std::string>& textKeys, RowProgress* progress = nullptr);

}  // namespace ferrowain
