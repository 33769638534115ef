// Compares the rows of a SQLite source with the rows some loader left in a
// PostgreSQL database, table by table, without trusting either loader's own
// checks: both sides are read in the source's key order (byte order for text
// keys) and merged on the key, so a missing, extra or changed row is counted
// where it is. Values compare by what they mean, not by how each database
// spells them: an integer 1 equals a boolean true and the float 1, a blob
// equals a bytea of the same bytes; a float must come back bit for bit.
//
//   bench_compare_tables SOURCE.db DSN [TABLE...]
//
// One line per table ("table T source N target M missing A extra B
// differing C", or "table T absent"), then an indented line per column that
// differs, is missing or was added, with the first differing row as example.
// Tables (copyOrder names only) default to every copyOrder table of the source. Exit status 0 when
// the comparison ran, whatever it found.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "source/source.h"
#include "sql/pg_connection.h"
#include "sql/sqlite.h"

using namespace ferrowain;
using sql::Value;
using Kind = sql::Value::Kind;

namespace {

struct SourceShape {
  std::vector<std::string> columns;  // in declaration order
  std::vector<std::string> keys;     // primary key in key order
};

SourceShape sourceShape(sql::SqliteDb& src, const std::string& table) {
  SourceShape s;
  std::map<int64_t, std::string> pk;
  auto st = src.prepare(cat("SELECT name, pk FROM pragma_table_info('", table, "') ORDER BY cid"));
  while (st.step()) {
    s.columns.emplace_back(st.columnText(0));
    if (st.columnInt(1) > 0) pk[st.columnInt(1)] = s.columns.back();
  }
  for (auto& [pos, name] : pk) s.keys.push_back(name);
  return s;
}

struct TargetColumn {
  std::string type;
  bool generated = false;
};

std::map<std::string, TargetColumn> targetShape(sql::PgConnection& pg, const std::string& table) {
  std::map<std::string, TargetColumn> cols;
  auto rows = pg.query(
      "SELECT column_name, data_type, is_generated FROM information_schema.columns "
      "WHERE table_schema=current_schema() AND table_name=$1",
      {Value::text(table)});
  std::vector<Value> row;
  while (rows->next(row)) cols[row[0].s] = {row[1].s, row[2].s != "NEVER"};
  return cols;
}

std::string quoted(const std::string& name) { return cat("\"", name, "\""); }

bool collatable(const std::string& type) {
  return type == "text" || type == "character varying" || type == "character";
}

// SQLite's order of storage classes: NULL, numbers, text, blob.
int rank(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return 0;
    case Kind::Int:
    case Kind::Float:
    case Kind::Bool: return 1;
    case Kind::Text: return 2;
    case Kind::Bytes: return 3;
  }
  return 0;
}

double number(const Value& v) {
  if (v.kind == Kind::Float) return v.f;
  if (v.kind == Kind::Bool) return v.b ? 1 : 0;
  return static_cast<double>(v.i);
}

int compareKey(const Value& a, const Value& b) {
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 1) {
    if (a.kind == Kind::Int && b.kind == Kind::Int) return a.i < b.i ? -1 : a.i > b.i;
    double x = number(a), y = number(b);
    return x < y ? -1 : x > y;
  }
  if (ra == 0) return 0;
  int c = std::memcmp(a.s.data(), b.s.data(), std::min(a.s.size(), b.s.size()));
  if (c != 0) return c < 0 ? -1 : 1;
  return a.s.size() < b.s.size() ? -1 : a.s.size() > b.s.size();
}

bool sameFloat(double a, double b) { return a == b ? std::signbit(a) == std::signbit(b) : std::isnan(a) && std::isnan(b); }

// Whether the target holds what the source held.
bool sameValue(const Value& s, const Value& t) {
  switch (s.kind) {
    case Kind::Null: return t.kind == Kind::Null;
    case Kind::Int:
      if (t.kind == Kind::Int) return s.i == t.i;
      if (t.kind == Kind::Bool) return (s.i != 0) == t.b;
      if (t.kind == Kind::Float) return static_cast<double>(s.i) == t.f;
      return false;
    case Kind::Float:
      if (t.kind == Kind::Float) return sameFloat(s.f, t.f);
      if (t.kind == Kind::Int) return s.f == static_cast<double>(t.i);
      return false;
    case Kind::Text: return t.kind == Kind::Text && s.s == t.s;
    case Kind::Bytes: return t.kind == Kind::Bytes && s.s == t.s;
    case Kind::Bool: return t.kind == Kind::Bool && s.b == t.b;
  }
  return false;
}

std::string show(const Value& v) {
  constexpr size_t kMax = 40;
  switch (v.kind) {
    case Kind::Null: return "NULL";
    case Kind::Int: return std::to_string(v.i);
    case Kind::Bool: return v.b ? "true" : "false";
    case Kind::Float: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g (float)", v.f);
      return buf;
    }
    case Kind::Text: return v.s.size() > kMax ? quoteText(v.s.substr(0, kMax)) + "…" : quoteText(v.s);
    case Kind::Bytes: {
      static const char* hex = "0123456789abcdef";
      std::string out = cat(v.s.size(), " bytes x'");
      for (size_t i = 0; i < v.s.size() && i < kMax / 2; ++i) {
        out += hex[static_cast<unsigned char>(v.s[i]) >> 4];
        out += hex[static_cast<unsigned char>(v.s[i]) & 15];
      }
      return out + (v.s.size() > kMax / 2 ? "…'" : "'");
    }
  }
  return "?";
}

struct ColumnDiff {
  int64_t rows = 0;
  std::string example;
};

struct TableResult {
  int64_t source = 0, target = 0, missing = 0, extra = 0, differing = 0;
  std::map<std::string, ColumnDiff> columns;
};

void compareTable(sql::SqliteDb& src, sql::PgConnection& pg, const std::string& table) {
  SourceShape s = sourceShape(src, table);
  auto target = targetShape(pg, table);
  if (target.empty()) {
    std::printf("table %s absent\n", table.c_str());
    return;
  }
  std::vector<std::string> common;
  std::vector<std::string> notes;
  for (const std::string& c : s.columns) {
    auto it = target.find(c);
    if (it == target.end() || it->second.generated)
      notes.push_back(cat("  column ", c, " not in target"));
    else
      common.push_back(c);
  }
  std::set<std::string> sourceCols(s.columns.begin(), s.columns.end());
  for (auto& [name, col] : target)
    if (!sourceCols.count(name) && !col.generated) notes.push_back(cat("  column ", name, " only in target"));
  std::vector<std::string> keys = s.keys.empty() ? common : s.keys;

  std::vector<size_t> keyPos;
  std::string cols, srcOrder, tgtOrder;
  for (size_t i = 0; i < common.size(); ++i) cols += (i ? "," : "") + quoted(common[i]);
  for (const std::string& k : keys) {
    size_t pos = 0;
    while (pos < common.size() && common[pos] != k) ++pos;
    if (pos == common.size()) throw Error(cat("table ", table, ": key column ", k, " not in target"));
    keyPos.push_back(pos);
    srcOrder += (srcOrder.empty() ? "" : ",") + quoted(k);
    tgtOrder += (tgtOrder.empty() ? "" : ",") + quoted(k) + (collatable(target[k].type) ? " COLLATE \"C\"" : "");
  }
  auto srcRows = src.prepare(cat("SELECT ", cols, " FROM ", quoted(table), " ORDER BY ", srcOrder));
  auto tgtRows = pg.query(cat("SELECT ", cols, " FROM ", quoted(table), " ORDER BY ", tgtOrder));

  TableResult r;
  std::vector<Value> a, b;
  bool haveA = srcRows.next(a), haveB = tgtRows->next(b);
  auto keyText = [&](const std::vector<Value>& row) {
    std::string out;
    for (size_t p : keyPos) out += (out.empty() ? "" : ",") + show(row[p]);
    return out;
  };
  while (haveA || haveB) {
    int c = 0;
    if (!haveA) c = 1;
    else if (!haveB) c = -1;
    else
      for (size_t p : keyPos)
        if ((c = compareKey(a[p], b[p])) != 0) break;
    if (c < 0) {
      ++r.source, ++r.missing;
      haveA = srcRows.next(a);
    } else if (c > 0) {
      ++r.target, ++r.extra;
      haveB = tgtRows->next(b);
    } else {
      bool differs = false;
      for (size_t i = 0; i < common.size(); ++i) {
        if (sameValue(a[i], b[i])) continue;
        differs = true;
        ColumnDiff& d = r.columns[common[i]];
        if (d.rows++ == 0) d.example = cat("key (", keyText(a), ") source ", show(a[i]), " target ", show(b[i]));
      }
      r.differing += differs;
      ++r.source, ++r.target;
      haveA = srcRows.next(a);
      haveB = tgtRows->next(b);
    }
  }
  std::printf("table %s source %" PRId64 " target %" PRId64 " missing %" PRId64 " extra %" PRId64
              " differing %" PRId64 "\n",
              table.c_str(), r.source, r.target, r.missing, r.extra, r.differing);
  for (const std::string& n : notes) std::printf("%s\n", n.c_str());
  for (auto& [name, d] : r.columns)
    std::printf("  column %s: %" PRId64 " rows differ, first %s\n", name.c_str(), d.rows, d.example.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_compare_tables SOURCE.db DSN [TABLE...]\n");
    return 2;
  }
  try {
    sql::SqliteDb src = openSourceRO(argv[1]);
    auto pg = sql::PgConnection::connect(argv[2]);
    std::vector<std::string> tables(argv + 3, argv + argc);
    // Only the program's own table names are ever spliced into a statement.
    const auto& known = copyOrder();
    for (const std::string& t : tables)
      if (std::find(known.begin(), known.end(), t) == known.end()) throw Error(cat("not a copyOrder table: ", t));
    if (tables.empty())
      for (const std::string& t : copyOrder())
        if (sqliteHasTable(src, t)) tables.push_back(t);
    for (const std::string& t : tables) {
      compareTable(src, *pg, t);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_compare_tables: %s\n", e.what());
    return 1;
  }
  return 0;
}
