/*
 * Walks the two scans of one table together and records where they disagree. Merge keeps one Side
 * per stream: advance() takes in a row, adds it to that side's chain and checks its order, then
 * run() compares the two current keys to decide which side moves on. Pairing rests on the keys
 * alone, so both scans must arrive sorted the same way; once a key drops, pairing stops and the
 * remaining rows are only chained.
 */
#include "ferrowain/verify/table_diff.h"


#include "checksum/canonical_row.h"
#include "common/error.h"
#include "common/messages.h"
#include "values/stored_order.h"

namespace ferrowain::verify {

using sql::Value;
using sql::ValueView;
using Kind = Value::Kind;

const char* kindName(RowDifference::Kind kind) {
  switch (kind) {
    case RowDifference::Kind::MissingInTarget: return "missing_in_target";
    case RowDifference::Kind::ExtraInTarget: return "extra_in_target";
    case RowDifference::Kind::ValuesDiffer: return "values_differ";
    case RowDifference::Kind::KeyOrder: return "key_order";
  }
  return "";
}

namespace {

// For a boolean key false sorts before true: each side becomes 0 or 1, so the difference is -1, 0
// or 1. Pairing and the order check both go through here, so they can't disagree.
int compareKeyValue(const ValueView& a, const ValueView& b, bool isBool) {
  if (isBool) return int{sqliteBool(a)} - int{sqliteBool(b)};
  return sql::compareStored(a, b);
}

Value ownedValue(const ValueView& v) {
  Value out;
  copyInto(out, v);
  return out;
}

// The canonical text of one value, as the chain writes it within its row.
std::string canonicalValue(const std::string& column, const ValueView& v, const BoolSet& bools) {
  return canonicalRow({column}, {ownedValue(v)}, bools);
}

// One side of the merge: its chain, the current row as views and the key of
// the row before it (kept to notice a stream that is not in key order).
struct Side {
  Side(const std::vector<std::string>& columns, const BoolSet& bools) : chain(columns, bools) {}
  ChecksumChain chain;
  std::vector<ValueView> row;
  std::vector<Value> previousKey;
  bool has = false;
};

class Merge {
 public:
  Merge(const std::vector<std::string>& columns, const std::vector<std::string>& keys, const BoolSet& bools,
        const RowForm& form, std::size_t limit)
      : columns_(columns), bools_(bools), form_(form), limit_(limit) {
    // Turns each key name into its position in columns, so that rows are compared by index. The
    // match is exact, and a key missing from the scan throws before a row is read.
    for (const std::string& k : keys) {
      std::size_t at = 0;
      while (at < columns.size() && columns[at] != k) ++at;
      if (at == columns.size()) throw Error(msg::fill(msg::kKeyColumnNotRead, k));
      keyAt_.push_back(at);
      keyBool_.push_back(bools.count(k) != 0);
    }
    for (const std::string& c : columns) isBool_.push_back(bools.count(c) != 0);
  }

  TableComparison run(sql::SqliteStmt& source, sql::RowStream& target, const RowsRead& progress) {
    Side s(columns_, bools_), t(columns_, bools_);
    auto advanceSource = [&] {
      bool has = source.nextView(s.row);
      // The source row takes the target's form before it is chained, ordered or compared, so all
      // three work on the same values.
      if (has) form_.apply(s.row);
      advance(s, has);
    };
    auto advanceTarget = [&] {
      // Views into the target's current row, valid until the next read.
      advance(t, target.nextView(t.row));
    };
    advanceSource();
    advanceTarget();
    int64_t steps = 0;
    while (s.has || t.has) {
      // steps counts passes of the loop, not rows: the call comes at pass 4096, 8192 and so on,
      // with the source rows chained by then.
      if (progress && (++steps & 4095) == 0) progress(s.chain.sum().count);
      if (out_.keyOrderBroken) {
        // Rows can no longer be paired; the rest is only chained.
        if (s.has) advanceSource();
        if (t.has) advanceTarget();
        continue;
      }
      // A side that has ended counts as having the higher key, so what remains on the other falls
      // out as missing or extra. With source keys 1, 2, 4 and target keys 1, 3, 4, the 1s pair, 2
      // < 3 makes 2 missing, 4 > 3 makes 3 extra, and the 4s pair.
      int c = !s.has ? 1 : !t.has ? -1 : compareKeys(s.row.data(), t.row.data());
      if (c < 0) {
        ++out_.missingInTarget;
        // Noted before advancing, because the next read replaces the row that the key is taken
        // from.
        note(RowDifference::Kind::MissingInTarget, s.row.data(), {});
        advanceSource();
      } else if (c > 0) {
        ++out_.extraInTarget;
        note(RowDifference::Kind::ExtraInTarget, t.row.data(), {});
        advanceTarget();
      } else {
        std::vector<std::string> differing = differingColumns(s.row.data(), t.row.data());
        if (!differing.empty()) {
          ++out_.valuesDiffer;
          note(RowDifference::Kind::ValuesDiffer, s.row.data(), std::move(differing));
        }
        advanceSource();
        advanceTarget();
      }
    }
    // A last call gives the final source count, even for a table too short for the one above.
    if (progress) progress(s.chain.sum().count);
    out_.source = s.chain.sum();
    out_.target = t.chain.sum();
    return std::move(out_);
  }

 private:
  // Chains the row just read (when there is one) and checks its key against
  // the previous one of that side.
  void advance(Side& side, bool has) {
    side.has = has;
    if (!has) return;
    // Chained ahead of the order checks, so the sums also cover the rows that come after a break.
    side.chain.add(side.row);
    if (out_.keyOrderBroken) return;
    const ValueView* row = side.row.data();
    // Only a drop is a break: 5 after 7 is one, 7 after 7 is not. The first row has no previous
    // key to be held against.
    if (!side.previousKey.empty() && comparePrevious(side.previousKey, row) > 0) {
      // What was paired so far may have been paired wrongly: only the break
      // itself is reported.
      out_.keyOrderBroken = true;
      // Emptied before the note below, or a list already at its limit would have no room for the
      // KeyOrder entry.
      out_.differences.clear();
      out_.missingInTarget = out_.extraInTarget = out_.valuesDiffer = 0;
      note(RowDifference::Kind::KeyOrder, row, {});
      return;
    }
    side.previousKey.resize(keyAt_.size());
    for (std::size_t k = 0; k < keyAt_.size(); ++k) copyInto(side.previousKey[k], row[keyAt_[k]]);
  }

  int compareKeys(const ValueView* a, const ValueView* b) const {
    for (std::size_t k = 0; k < keyAt_.size(); ++k) {
      int c = compareKeyValue(a[keyAt_[k]], b[keyAt_[k]], keyBool_[k]);
      if (c != 0) return c;
    }
    return 0;
  }

  int comparePrevious(const std::vector<Value>& previous, const ValueView* b) const {
    for (std::size_t k = 0; k < keyAt_.size(); ++k) {
      int c = compareKeyValue(previous[k], b[keyAt_[k]], keyBool_[k]);
      if (c != 0) return c;
    }
    return 0;
  }

  // Equal values give equal canonical texts; only values that differ as
  // read are compared by their canonical texts, which decide.
  bool sameCanonical(std::size_t i, const ValueView& a, const ValueView& b) const {
    if (isBool_[i]) return sqliteBool(a) == sqliteBool(b);
    if (sql::sameAsRead(a, b)) return true;
    return canonicalValue(columns_[i], a, bools_) == canonicalValue(columns_[i], b, bools_);
  }

  std::vector<std::string> differingColumns(const ValueView* a, const ValueView* b) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < columns_.size(); ++i)
      if (!sameCanonical(i, a[i], b[i])) out.push_back(columns_[i]);
    return out;
  }

  void note(RowDifference::Kind kind, const ValueView* row, std::vector<std::string> differing) {
    // The caller has already counted the difference, so the limit only drops its record: with a
    // limit of 2 and five missing rows, missingInTarget is 5 and the list holds 2.
    if (out_.differences.size() >= limit_) return;
    RowDifference d;
    d.kind = kind;
    for (std::size_t k = 0; k < keyAt_.size(); ++k)
      d.key.emplace_back(columns_[keyAt_[k]], normalize(ownedValue(row[keyAt_[k]]), keyBool_[k]));
    d.columns = std::move(differing);
    out_.differences.push_back(std::move(d));
  }

  const std::vector<std::string>& columns_;
  const BoolSet& bools_;
  const RowForm& form_;
  std::size_t limit_;
  std::vector<std::size_t> keyAt_;
  std::vector<bool> keyBool_;
  std::vector<bool> isBool_;
  TableComparison out_;
};

}  // namespace

TableComparison compareTable(sql::SqliteStmt& source, sql::RowStream& target, const std::vector<std::string>& columns,
                             const std::vector<std::string>& keys, const BoolSet& bools, const RowForm& form,
                             std::size_t limit, const RowsRead& progress) {
  return Merge(columns, keys, bools, form, limit).run(source, target, progress);
}

Json toJson(const RowDifference& d) {
  Json key = Json::map();
  for (const auto& [column, v] : d.key) {
    switch (v.kind) {
      case Kind::Null: key.set(column, Json()); break;
      case Kind::Bool: key.set(column, Json(v.b)); break;
      case Kind::Int: key.set(column, Json(static_cast<long long>(v.i))); break;
      case Kind::Float: key.set(column, Json(v.f)); break;
      case Kind::Text:
      case Kind::Bytes: key.set(column, Json(v.s)); break;
    }
  }
  Json j = Json::record();
  j.add("kind", kindName(d.kind));
  j.add("key", std::move(key));
  // Other kinds are noted with no columns, so their records leave the field out.
  if (d.kind == RowDifference::Kind::ValuesDiffer) {
    Json cols = Json::list();
    for (const std::string& c : d.columns) cols.push(c);
    j.add("columns", std::move(cols));
  }
  return j;
}

}  // namespace ferrowain::verify
