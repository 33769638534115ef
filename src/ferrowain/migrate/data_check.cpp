#include "ferrowain/migrate/data_check.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <unordered_set>
#include <climits>
#include <cstring>
#include <optional>

#include "checksum/value_form.h"
#include "common/error.h"
#include "common/interrupt.h"
#include "common/messages.h"
#include "common/utf8.h"
#include "common/worker_group.h"
#include "source/source.h"
#include "source/source_columns.h"
#include "sql/quote.h"
#include "store/schema/enforced_rules.h"
#include "store/schema/table_shapes.h"

namespace ferrowain::migrate {

using sql::Value;
using sql::ValueView;

int64_t DataProblems::refused() const {
  int64_t n = 0;
  for (const DataProblemGroup& g : groups)
    if (g.certain) n += g.total;
  return n;
}

int64_t DataProblems::uncertain() const {
  int64_t n = 0;
  for (const DataProblemGroup& g : groups)
    if (!g.certain) n += g.total;
  return n;
}

namespace {

// ---- How PostgreSQL lays out a btree index entry ----

int64_t maxAlign(int64_t n) { return (n + 7) & ~int64_t{7}; }
int64_t intAlign(int64_t n) { return (n + 3) & ~int64_t{3}; }

// The widest entry a btree page takes: a third of the page left after its
// header, three line pointers and the btree's own trailer, less room for
// the heap pointer the server adds to every key.
int64_t btreeLimit(int64_t block) {
  return ((block - maxAlign(24 + 3 * 4) - maxAlign(16)) / 3 & ~int64_t{7}) - maxAlign(6);
}

// A value larger than this (with its header) is compressed before it goes
// into an index entry: a sixteenth of the widest heap row.
int64_t compressionThreshold(int64_t block) { return (block - maxAlign(24 + 4)) / 16; }

// Fewest bytes any compression of s can take: every byte that no repeat of
// an earlier three-byte run can cover stays a literal, plus the 8 bytes of a
// compressed value's header. Both of the server's methods copy matches of at
// least three bytes from earlier in the value, so this is a lower bound.
int64_t leastCompressed(std::string_view s) {
  std::vector<bool> covered(s.size(), false);
  std::unordered_set<uint32_t> seen;
  for (std::size_t p = 0; p + 3 <= s.size(); ++p) {
    auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
    if (!seen.insert(b(p) << 16 | b(p + 1) << 8 | b(p + 2)).second) covered[p] = covered[p + 1] = covered[p + 2] = true;
  }
  return 8 + std::count(covered.begin(), covered.end(), false);
}

struct FixedWidth {
  int64_t width, align;  // 0 width: a variable-length value
};

FixedWidth widthOf(const std::string& type) {
  if (type == "smallint") return {2, 2};
  if (type == "integer" || type == "real") return {4, 4};
  if (type == "bigint" || type == "double precision") return {8, 8};
  if (type == "boolean") return {1, 1};
  return {0, 4};
}

struct IndexCheck {
  const store::IndexRule* rule;
  std::vector<std::size_t> positions;  // of its columns in the row read
  std::vector<FixedWidth> widths;
  std::size_t predicate = 0;           // position of its condition's value, 0 for none
};

struct EntrySize {
  int64_t raw = 0;    // as sent
  int64_t least = 0;  // with every value the server compresses at its least
  std::string parts;  // the wide values: "col N 字节"
};

EntrySize entrySize(const IndexCheck& ix, const std::vector<ValueView>& row, int64_t block, bool withLeast) {
  int64_t raw = 0, least = 0;
  bool nulls = false;
  EntrySize out;
  for (std::size_t n = 0; n < ix.positions.size(); ++n) {
    const ValueView& v = row[ix.positions[n]];
    const FixedWidth& w = ix.widths[n];
    if (v.kind == Value::Kind::Null) {
      nulls = true;
    } else if (w.width > 0) {
      raw = (raw + w.align - 1) / w.align * w.align + w.width;
      least = (least + w.align - 1) / w.align * w.align + w.width;
    } else {
      auto len = static_cast<int64_t>(v.s.size());
      if (len + 1 <= 127) {  // a short value takes a one-byte header and no alignment
        raw += 1 + len;
        least += 1 + len;
        continue;
      }
      raw = intAlign(raw) + 4 + len;
      int64_t stored = 4 + len;
      if (withLeast && stored > compressionThreshold(block)) stored = std::min(stored, leastCompressed(v.s));
      least = intAlign(least) + stored;
      if (len > 126) out.parts += cat(out.parts.empty() ? "" : ", ", msg::fill(msg::kProblemValueSize, ix.rule->columns[n], len));
    }
  }
  // Eight bytes of entry header, and the null bitmap after it when a value is NULL.
  int64_t header = nulls ? maxAlign(8 + 4) : 8;
  out.raw = maxAlign(header + raw);
  out.least = maxAlign(header + least);
  return out;
}

// ---- Values the target will not take ----

// A valid UTF-8 text, eight ASCII bytes at a time where it can.
bool validUtf8(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    if (at + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + at, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        at += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[at]) < 0x80) {
      ++at;
      continue;
    }
    std::size_t n = utf8SequenceLength(s.substr(at));
    if (n == 0) return false;
    at += n;
  }
  return true;
}

// Why the server refuses a value the copy passes as it is: an integer past
// its column's range, a text that is not UTF-8 where the target keeps UTF8.
std::string_view serverRefusal(const std::string& type, ColumnClass cls, const ValueView& v, bool utf8Target) {
  if (cls == ColumnClass::Integer && (v.kind == Value::Kind::Int || v.kind == Value::Kind::Float)) {
    int64_t i = v.kind == Value::Kind::Int ? v.i : static_cast<int64_t>(v.f);
    int64_t lo = type == "smallint" ? -32768 : type == "integer" ? INT32_MIN : INT64_MIN;
    int64_t hi = type == "smallint" ? 32767 : type == "integer" ? INT32_MAX : INT64_MAX;
    if (i < lo || i > hi) return msg::kWhyOutOfRange.text;
  }
  if (utf8Target && cls != ColumnClass::Bytes && v.kind == Value::Kind::Text && !validUtf8(v.s))
    return msg::kWhyNotUtf8.text;
  return {};
}

// ---- The tasks ----

// The problems one task found, each group under its place in the listing.
using Found = std::map<std::pair<std::size_t, std::size_t>, DataProblemGroup>;

void note(Found& found, std::size_t tableIndex, std::size_t ruleIndex, const std::string& table, const std::string& rule,
          bool certain, std::size_t limit, const std::string& row) {
  DataProblemGroup& g = found[{tableIndex, ruleIndex}];
  if (g.total == 0) {
    g.table = table;
    g.rule = rule;
    g.certain = certain;
    g.first = row;
  }
  ++g.total;
  if (g.rows.size() < limit) g.rows.push_back(row);
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

bool hasColumn(const std::vector<std::string>& columns, const std::string& name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// The rows of one piece of a table: rowid in (after, upTo]. A table is cut
// into pieces so that several readers share a large one.
struct RowRange {
  int64_t after = INT64_MIN, upTo = INT64_MAX;
  bool whole() const { return after == INT64_MIN && upTo == INT64_MAX; }
  std::string condition(const char* alias) const {
    return whole() ? std::string() : cat(alias, "rowid > ", after, " AND ", alias, "rowid <= ", upTo);
  }
};

struct Context {
  const std::vector<std::string>& tables;
  const DataCheckOptions& options;
  const WorkerGroup& group;
};

void checkpoint(const Context& cx, int64_t rows) {
  if ((rows & 4095) != 0) return;
  interrupt::throwIfRequested();
  if (cx.group.stopped()) throw Error(msg::fill(msg::kDataCheckStopped));
}

// One pass over a table: every column's NULLs and values, every btree index's entries.
void scanTable(sql::SqliteDb& src, const Context& cx, std::size_t tableIndex, const RowRange& range, Found& found) {
  const std::string& table = cx.tables[tableIndex];
  const store::TableShape* shape = store::latestTableShape(table);
  if (shape == nullptr) return;
  std::vector<std::string> present = sqliteColumns(src, table);
  std::vector<std::string> cols, types;
  std::vector<const store::ColumnShape*> shapes;
  for (const store::ColumnShape& c : shape->columns)
    if (c.null != store::ColumnShape::kGenerated && hasColumn(present, c.name)) {
      cols.push_back(c.name);
      types.push_back(c.type);
      shapes.push_back(&c);
    }
  std::vector<ColumnClass> classes;
  std::vector<bool> isKey;
  for (std::size_t c = 0; c < cols.size(); ++c) {
    classes.push_back(columnClassOf(types[c]));
    isKey.push_back(hasColumn(shape->primaryKey, cols[c]));
  }
  RowForm form(cols, types, shape->primaryKey);

  std::string select = "SELECT " + sql::quoteJoin(cols);
  std::vector<IndexCheck> indexes;
  std::size_t width = cols.size();
  for (const store::IndexRule& rule : store::latestEnforcedRules().indexes) {
    if (rule.table != table) continue;
    IndexCheck ix{&rule, {}, {}, 0};
    bool complete = true;
    for (const std::string& c : rule.columns) {
      auto at = std::find(cols.begin(), cols.end(), c);
      if (at == cols.end()) {
        complete = false;
        break;
      }
      ix.positions.push_back(static_cast<std::size_t>(at - cols.begin()));
      ix.widths.push_back(widthOf(types[ix.positions.back()]));
    }
    // An index on a column the snapshot lacks holds that column's default.
    if (!complete) continue;
    if (!rule.predicate.empty()) {
      // The registry's own condition, evaluated by SQLite on the row.
      select += ", (" + rule.predicate + ")";
      ix.predicate = width++;
    }
    indexes.push_back(std::move(ix));
  }
  // The rowid names a row whose key holds NULL; a table without one is read without it.
  std::size_t rowidAt = width;
  std::optional<sql::SqliteStmt> st;
  std::string where = range.whole() ? std::string() : " WHERE " + range.condition("");
  try {
    st.emplace(src.prepare(select + ", rowid FROM " + sql::quoteName(table) + where));
  } catch (const Error&) {
    // Only a table without a rowid gets here, and it is never cut.
    rowidAt = 0;
    st.emplace(src.prepare(select + " FROM " + sql::quoteName(table)));
  }

  const int64_t block = cx.options.blockSize, limit = btreeLimit(block);
  std::vector<ValueView> row;
  int64_t rows = 0;
  auto keyOf = [&]() {
    std::string key = form.describeKey(row);
    bool nullKey = false;
    for (std::size_t c = 0; c < cols.size(); ++c) nullKey = nullKey || (isKey[c] && row[c].kind == Value::Kind::Null);
    if (nullKey && rowidAt != 0) key += msg::fill(msg::kProblemRowid, row[rowidAt].i);
    return key;
  };
  while (st->nextView(row)) {
    checkpoint(cx, ++rows);
    for (std::size_t c = 0; c < cols.size(); ++c) {
      const ValueView& v = row[c];
      if (v.kind == Value::Kind::Null) {
        // A boolean's NULL goes in as false.
        if (shapes[c]->null == store::ColumnShape::kNotNull && classes[c] != ColumnClass::Bool)
          note(found, tableIndex, 2 * c,
               table, isKey[c] ? msg::fill(msg::kRuleKeyColumn, cols[c]) : msg::fill(msg::kRuleNotNull, cols[c]), true,
               cx.options.limit, msg::fill(msg::kProblemRow, keyOf(), msg::kProblemNull.text));
        continue;
      }
      std::string_view why = formRefusal(classes[c], isKey[c], v);
      if (why.empty()) why = serverRefusal(types[c], classes[c], v, cx.options.utf8Target);
      if (!why.empty())
        note(found, tableIndex, 2 * c + 1, table, msg::fill(msg::kRuleColumn, cols[c], types[c]), true, cx.options.limit,
             msg::fill(msg::kProblemRow, keyOf(), msg::fill(msg::kProblemValue, storageClass(v.kind), why)));
    }
    for (std::size_t n = 0; n < indexes.size(); ++n) {
      const IndexCheck& ix = indexes[n];
      if (ix.predicate != 0 && !(row[ix.predicate].kind == Value::Kind::Int && row[ix.predicate].i != 0)) continue;
      EntrySize size = entrySize(ix, row, block, false);
      if (size.raw <= limit) continue;
      size = entrySize(ix, row, block, true);
      bool certain = size.least > limit;
      std::string rule = ix.rule->name.empty() ? msg::fill(msg::kRulePrimaryKey, joinNames(ix.rule->columns))
                                               : msg::fill(msg::kRuleIndex, ix.rule->name, joinNames(ix.rule->columns));
      std::string what = certain ? msg::fill(msg::kProblemIndexWide, size.raw, limit, size.parts)
                                 : msg::fill(msg::kProblemIndexMayExceed, size.raw, limit, size.parts);
      note(found, tableIndex, 100000 + 2 * n + (certain ? 0 : 1), table, rule, certain, cx.options.limit,
           msg::fill(msg::kProblemRow, keyOf(), what));
    }
  }
}

// The rows of a table whose foreign key names a parent row the target will not hold.
void checkForeignKey(sql::SqliteDb& src, const Context& cx, std::size_t tableIndex, std::size_t keyIndex,
                     const store::ForeignKeyRule& k, const RowRange& range, Found& found) {
  const store::TableShape* shape = store::latestTableShape(k.table);
  if (shape == nullptr) return;
  std::vector<std::string> present = sqliteColumns(src, k.table);
  for (const std::string& c : k.columns)
    if (!hasColumn(present, c)) return;  // the target fills it with its default
  for (const std::string& c : shape->primaryKey)
    if (!hasColumn(present, c)) return;
  // The target's parent holds what the snapshot's does only when it is copied.
  bool parentCopied = std::find(cx.tables.begin(), cx.tables.end(), k.parent) != cx.tables.end();
  if (parentCopied) {
    if (k.parentColumns.size() != k.columns.size()) return;  // no key to match against
    std::vector<std::string> parentColumns = sqliteColumns(src, k.parent);
    for (const std::string& c : k.parentColumns)
      if (!hasColumn(parentColumns, c)) return;
  }
  std::vector<std::string> read = shape->primaryKey;
  read.insert(read.end(), k.columns.begin(), k.columns.end());
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < read.size(); ++i) sql += (i ? ", c." : "c.") + sql::quoteName(read[i]);
  sql += " FROM " + sql::quoteName(k.table) + " AS c WHERE ";
  for (std::size_t i = 0; i < k.columns.size(); ++i)
    sql += (i ? " AND c." : "c.") + sql::quoteName(k.columns[i]) + " IS NOT NULL";
  if (!range.whole()) sql += " AND " + range.condition("c.");
  if (parentCopied) {
    sql += " AND NOT EXISTS (SELECT 1 FROM " + sql::quoteName(k.parent) + " AS p WHERE ";
    for (std::size_t i = 0; i < k.columns.size(); ++i)
      sql += (i ? " AND p." : "p.") + sql::quoteName(k.parentColumns[i]) + " = c." + sql::quoteName(k.columns[i]);
    sql += ")";
  }
  std::vector<std::string> keyTypes, refTypes;
  for (const std::string& c : shape->primaryKey)
    for (const store::ColumnShape& s : shape->columns)
      if (s.name == c) keyTypes.push_back(s.type);
  for (const std::string& c : k.columns)
    for (const store::ColumnShape& s : shape->columns)
      if (s.name == c) refTypes.push_back(s.type);
  RowForm keyForm(shape->primaryKey, keyTypes, shape->primaryKey), refForm(k.columns, refTypes, k.columns);
  std::string rule = msg::fill(msg::kRuleForeignKey, k.name, joinNames(k.columns), k.parent, joinNames(k.parentColumns));
  sql::SqliteStmt st = src.prepare(sql);
  std::vector<ValueView> row, refs;
  int64_t rows = 0;
  while (st.nextView(row)) {
    checkpoint(cx, ++rows);
    refs.assign(row.begin() + static_cast<std::ptrdiff_t>(shape->primaryKey.size()), row.end());
    note(found, tableIndex, 200000 + keyIndex, k.table, rule, true, cx.options.limit,
         msg::fill(msg::kProblemRow, keyForm.describeKey(row),
                   msg::fill(msg::kProblemOrphan, refForm.describeKey(refs), k.parent)));
  }
}

struct Task {
  std::size_t table;
  const store::ForeignKeyRule* key = nullptr;  // none: the table's scan
  std::size_t keyIndex = 0;
  RowRange range;
  int64_t weight = 0;
};

// Rowids per piece of a table read by several readers: large enough that a
// piece's statement costs nothing beside its rows, small enough that the
// largest table is shared out evenly.
constexpr int64_t kPieceRows = 1 << 17;

// A cheap measure of a table's size for the order of the work: its largest
// rowid (0 for a table without one, or without rows).
int64_t sizeHint(sql::SqliteDb& src, const std::string& table) {
  try {
    return src.queryInt("SELECT COALESCE(MAX(rowid), 0) FROM " + sql::quoteName(table));
  } catch (const Error&) {
    return 0;
  }
}

}  // namespace

DataProblems checkSnapshotData(sql::SqliteDb& first, const SnapshotReaderFactory& more,
                               const std::vector<std::string>& tables, const DataCheckOptions& options) {
  std::vector<Task> tasks;  // in the order their findings are listed
  const auto& keys = store::latestEnforcedRules().foreignKeys;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    int64_t rowids = sizeHint(first, tables[t]);
    std::vector<RowRange> pieces{RowRange{}};
    if (options.jobs > 1 && rowids > kPieceRows) {
      pieces.clear();
      for (int64_t at = 0; at < rowids; at += kPieceRows)
        pieces.push_back({at == 0 ? INT64_MIN : at, at + kPieceRows >= rowids ? INT64_MAX : at + kPieceRows});
    }
    int64_t weight = rowids / static_cast<int64_t>(pieces.size());
    for (const RowRange& r : pieces) tasks.push_back({t, nullptr, 0, r, weight});
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (keys[k].table == tables[t])
        for (const RowRange& r : pieces) tasks.push_back({t, &keys[k], k, r, weight});
  }
  // The largest first, so that the last to finish is a small one.
  std::vector<std::size_t> order(tasks.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return tasks[a].weight > tasks[b].weight; });

  std::vector<Found> found(tasks.size());
  std::size_t workers = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(options.jobs, 1)), 1, std::max<std::size_t>(tasks.size(), 1));
  std::vector<sql::SqliteDb> readers;
  if (!more) workers = 1;
  for (std::size_t w = 1; w < workers; ++w) readers.push_back(more());
  // Declared after the readers: its threads are joined before they close.
  WorkerGroup group;
  Context cx{tables, options, group};

  // Each reader takes the next task not yet taken; the caller's thread reads
  // on the first handle beside the others.
  std::atomic<std::size_t> next{0};
  auto work = [&](sql::SqliteDb& src) {
    for (std::size_t n; !group.stopped() && (n = next.fetch_add(1)) < order.size();) {
      std::size_t i = order[n];
      const Task& t = tasks[i];
      // A read that fails names its table, as the copy's would.
      withPrefix(msg::fill(msg::kTablePrefix, tables[t.table]), [&] {
        if (t.key == nullptr) scanTable(src, cx, t.table, t.range, found[i]);
        else checkForeignKey(src, cx, t.table, t.keyIndex, *t.key, t.range, found[i]);
      });
    }
  };
  for (std::size_t w = 1; w < workers; ++w) group.start([&, w] { work(readers[w - 1]); });
  try {
    work(first);
  } catch (...) {
    group.fail(std::current_exception());
  }
  group.join();

  // The pieces of a table in rowid order: one group per rule, its first rows those of the first pieces.
  Found merged;
  for (Found& f : found)
    for (auto& [place, g] : f) {
      auto [at, fresh] = merged.emplace(place, g);
      if (fresh) continue;
      at->second.total += g.total;
      for (std::string& row : g.rows)
        if (at->second.rows.size() < options.limit) at->second.rows.push_back(std::move(row));
    }
  DataProblems out;
  for (auto& [place, g] : merged) out.groups.push_back(std::move(g));
  return out;
}

std::string dataRefusal(const DataProblems& problems) {
  int64_t refused = problems.refused();
  for (const DataProblemGroup& g : problems.groups)
    if (g.certain) return msg::fill(msg::kDataRefused, g.table, g.rule, g.first, refused);
  return {};
}

void refuseDataProblems(const DataProblems& problems) {
  if (std::string line = dataRefusal(problems); !line.empty()) throw Error::finding(line);
}

}  // namespace ferrowain::migrate
