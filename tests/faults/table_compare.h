// An independent proof that a target holds exactly the source's rows: every
// copyOrder table read on both sides in key order (byte order for texts),
// through the SQLite C library and libpq's text output, and compared value by
// value. Nothing of the program's own scans or checksums is used, so a fault
// shared by both sides of the program cannot hide here.
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "faults/fault_kit.h"
#include "source/source.h"

namespace ferrowain::faults {

namespace detail {

// Doubles any double quote inside the name, so a"b becomes "a""b". SQLite and PostgreSQL both read
// that form as one identifier, so the same text serves both queries.
inline std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Builds PostgreSQL's hex form of a bytea: \x, then two lower-case digits for each byte, high half
// first. The bytes 0A FF give \x0aff. With n = 0 the result is a bare \x and data is not read, so
// it may be null.
inline std::string hexOf(const void* data, int n) {
  static const char* digits = "0123456789abcdef";
  std::string out = "\\x";
  const auto* p = static_cast<const unsigned char*>(data);
  for (int i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The type keeps information_schema's spelling, such as "double precision", which the type tests
// below match literally.
struct Column {
  std::string name, type;
};

// What libpq's text output must show for a source value in a column of the
// given type; nullopt for NULL. Floats are compared as numbers (see below).
inline std::optional<std::string> expectedText(sqlite3_stmt* st, int i, const std::string& type) {
  // Read before any text or blob accessor is called: those may convert the value, after which
  // SQLite no longer defines what the column type call returns.
  int kind = sqlite3_column_type(st, i);
  // Decided before the NULL test, so in a boolean column a source NULL expects "f", as 0 does. Any
  // non-zero integer expects "t".
  if (type == "boolean") return kind == SQLITE_INTEGER && sqlite3_column_int64(st, i) != 0 ? "t" : "f";
  if (kind == SQLITE_NULL) return std::nullopt;
  if (type == "bytea") {
    // The pointer is fetched before the length, because sqlite3_column_bytes reports the size of
    // the form last converted to. A text value in a bytea column is compared by its own bytes.
    const void* p = kind == SQLITE_BLOB ? sqlite3_column_blob(st, i) : sqlite3_column_text(st, i);
    return hexOf(p, sqlite3_column_bytes(st, i));
  }
  if (kind == SQLITE_INTEGER) return std::to_string(sqlite3_column_int64(st, i));
  // The length comes from SQLite rather than from a terminator, so text holding a zero byte is
  // taken whole.
  const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

// Parses the target's text back to a double and compares without tolerance, so a difference in the
// last bit counts. NaN is handled apart because it is unequal even to itself; 0 and -0 compare
// equal.
inline bool sameFloat(sqlite3_stmt* st, int i, const char* pgText) {
  double want = sqlite3_column_double(st, i);
  double got = std::strtod(pgText, nullptr);
  if (std::isnan(want) || std::isnan(got)) return std::isnan(want) && std::isnan(got);
  return want == got;
}

// For messages only; the comparison uses full values. NULL stands without quotes to tell it from
// the text "NULL".
inline std::string shown(const std::optional<std::string>& v) {
  if (!v) return "NULL";
  return v->size() > 80 ? "\"" + v->substr(0, 80) + "…\"" : "\"" + *v + "\"";
}

}  // namespace detail

// The differences between the target and the source, one line per table that
// differs ("" = equal). counts, when given, receives every compared table's
// row count.
class TableComparer {
 public:
  TableComparer(const std::string& targetDsn, const std::string& sourcePath) : pg_(targetDsn) {
    if (sqlite3_open_v2(sourcePath.c_str(), &src_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      throw std::runtime_error("open source for comparison: " + std::string(sqlite3_errmsg(src_)));
  }
  ~TableComparer() { sqlite3_close(src_); }
  TableComparer(const TableComparer&) = delete;
  TableComparer& operator=(const TableComparer&) = delete;

  // A table the source lacks is skipped and gets no count. For one that differs, the count stops
  // at the first differing row: a mismatch in row 3 gives 3, and a table missing in the target
  // gives 0.
  std::vector<std::string> differences(std::map<std::string, int64_t>* counts = nullptr) {
    std::vector<std::string> out;
    for (const std::string& t : copyOrder()) {
      if (!sourceHas(t)) continue;
      int64_t n = 0;
      std::string d = compare(t, n);
      if (!d.empty()) out.push_back(t + ": " + d);
      if (counts) (*counts)[t] = n;
    }
    return out;
  }

  bool sourceHas(const std::string& table) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(src_, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    bool has = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return has;
  }

  // Compares one table; returns "" when equal, else what differs first.
  std::string compare(const std::string& table, int64_t& rows) {
    std::vector<detail::Column> cols;
    // Sorting by name fixes one column order for both SELECT lists, so index i means the same
    // column in cols, in the SQLite row and in the libpq row.
    for (const auto& r : pg_.rows("SELECT column_name, data_type FROM information_schema.columns "
                                  "WHERE table_schema=current_schema() AND table_name=$1 AND is_generated='NEVER' "
                                  "AND column_name<>'vec_pg' ORDER BY column_name",
                                  {table}))
      cols.push_back({*r[0], *r[1]});
    // An absent table shows up as no columns. Returning here also keeps its name from the regclass
    // cast below, which raises an error for an unknown table.
    if (cols.empty()) return "missing in the target";
    std::vector<std::string> keys;
    // Keeps the key's own column order, not the table's: a primary key (b, a) yields b, then a.
    for (const auto& r : pg_.rows("SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid=i.indrelid "
                                  "AND a.attnum=ANY(i.indkey) WHERE i.indisprimary AND i.indrelid=$1::regclass "
                                  "ORDER BY array_position(i.indkey::int2[], a.attnum)",
                                  {table}))
      keys.push_back(*r[0]);
    // Without a primary key, sorting by all columns still lines up equal sets of rows, duplicates
    // included.
    if (keys.empty())
      for (const auto& c : cols) keys.push_back(c.name);

    std::string list, srcOrder, pgOrder;
    for (std::size_t i = 0; i < cols.size(); ++i) list += (i ? "," : "") + detail::quoted(cols[i].name);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::string type;
      for (const auto& c : cols)
        if (c.name == keys[i]) type = c.type;
      // BINARY here and "C" below both order text by bytes, so "B" precedes "a" on both sides
      // whatever the database's locale. PostgreSQL rejects COLLATE on types such as integers,
      // hence the look-up of the type.
      srcOrder += (i ? "," : "") + detail::quoted(keys[i]) + " COLLATE BINARY";
      pgOrder += (i ? "," : "") + detail::quoted(keys[i]) + (type == "text" ? " COLLATE \"C\"" : "");
    }
    std::string qt = detail::quoted(table);

    sqlite3_stmt* st = nullptr;
    std::string srcSql = "SELECT " + list + " FROM " + qt + " ORDER BY " + srcOrder;
    if (sqlite3_prepare_v2(src_, srcSql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      return "source query failed: " + std::string(sqlite3_errmsg(src_));
    // Finalizes the statement on every return from here on; an open statement would keep
    // sqlite3_close from closing the source.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    std::string pgSql = "SELECT " + list + " FROM " + qt + " ORDER BY " + pgOrder;
    // Single-row mode has to be requested right after sending and before the first result is
    // fetched. Rows then arrive one at a time instead of the whole table being held in memory.
    if (!PQsendQuery(pg_.raw(), pgSql.c_str())) return "target query failed: " + std::string(PQerrorMessage(pg_.raw()));
    PQsetSingleRowMode(pg_.raw());

    std::string diff;
    rows = 0;
    int64_t targetRows = 0;
    bool sourceDone = false;
    // Runs until libpq returns null, even once a difference is known: the connection accepts no
    // further query while results are pending, and the next table uses the same one.
    while (PGresult* r = PQgetResult(pg_.raw())) {
      std::unique_ptr<PGresult, void (*)(PGresult*)> rg(r, PQclear);
      auto status = PQresultStatus(r);
      // In single-row mode this status marks the end of the rows and carries none itself.
      if (status == PGRES_TUPLES_OK) continue;
      if (status != PGRES_SINGLE_TUPLE) {
        if (diff.empty()) diff = "target query failed: " + std::string(PQresultErrorMessage(r));
        continue;
      }
      ++targetRows;
      if (!diff.empty()) continue;  // read the rest of the result away
      // Each target row takes one source step. With 3 source rows and 5 target rows, the fourth
      // target row sets the difference, rows stays 3 and targetRows still reaches 5.
      if (sourceDone || sqlite3_step(st) != SQLITE_ROW) {
        sourceDone = true;
        diff = "the target has more rows";
        continue;
      }
      ++rows;
      for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
        std::optional<std::string> got;
        if (!PQgetisnull(r, 0, i)) got = std::string(PQgetvalue(r, 0, i), static_cast<std::size_t>(PQgetlength(r, 0, i)));
        const std::string& type = cols[static_cast<std::size_t>(i)].type;
        bool same;
        std::optional<std::string> want;
        // Only two non-NULL floats are compared as numbers. If either side is NULL, the other
        // branch compares the optionals, where NULL equals only NULL.
        if ((type == "double precision" || type == "real") && sqlite3_column_type(st, i) != SQLITE_NULL && got) {
          same = detail::sameFloat(st, i, got->c_str());
          want = std::to_string(sqlite3_column_double(st, i));
        } else {
          want = detail::expectedText(st, i, type);
          same = want == got;
        }
        if (!same) {
          diff = "row " + std::to_string(rows) + " column " + cols[static_cast<std::size_t>(i)].name + ": source " +
                 detail::shown(want) + ", target " + detail::shown(got);
          break;
        }
      }
    }
    // The target is exhausted here, so one more source row means the target is short. This also
    // catches an empty target.
    if (diff.empty() && !sourceDone && sqlite3_step(st) == SQLITE_ROW) diff = "the source has more rows";
    if (!diff.empty()) diff += " (target rows " + std::to_string(targetRows) + ")";
    return diff;
  }

 private:
  Probe pg_;
  sqlite3* src_ = nullptr;
};

}  // namespace ferrowain::faults
