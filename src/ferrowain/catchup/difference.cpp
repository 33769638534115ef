/*
 * Walks two key-ordered row streams side by side and works out, row by row, what was inserted,
 * updated or deleted. diffTable builds one Merge per call and runs it; advance loads a side's next
 * row, compareKeys picks which side moves, and sameRow decides whether a pair differs. Each newer
 * row also goes into a checksum chain, so counts and checksum come out of the same pass. Keys are
 * compared as stored, contents in the target's form.
 */
#include "ferrowain/catchup/difference.h"

#include "checksum/canonical_row.h"
#include "common/error.h"
#include "common/messages.h"
#include "values/stored_order.h"

namespace ferrowain::catchup {

using sql::compareStored;
using sql::copyInto;
using sql::Value;
using sql::ValueView;

namespace {

// One side of the merge: its current row as stored, the same row in the
// target's form, and the key of the row before (to notice a stream out of
// key order, which would pair rows wrongly).
struct Side {
  Side(sql::RowStream& s, const char* n) : stream(s), name(n) {}
  sql::RowStream& stream;
  const char* name;
  std::vector<ValueView> row, formed;
  // Owned values rather than views, so the key outlasts the stream's move to the next row.
  std::vector<Value> previousKey;
  bool has = false;
};

class Merge {
 public:
  Merge(const std::vector<std::string>& columns, const std::vector<std::string>& keys, const BoolSet& bools,
        const RowForm& form, ChangeSink* sink)
      : form_(form), sink_(sink), chain_(columns, bools) {
    for (const std::string& k : keys) {
      auto at = std::find(columns.begin(), columns.end(), k);
      if (at == columns.end()) throw Error(msg::fill(msg::kKeyColumnNotRead, k));
      keyAt_.push_back(static_cast<std::size_t>(at - columns.begin()));
    }
    for (const std::string& c : columns) {
      // One encoder per column, each over a single-column list, so sameValue can encode one value
      // without the rest of its row.
      encoders_.emplace_back(std::vector<std::string>{c}, bools);
      isBool_.push_back(bools.count(c) != 0);
    }
  }

  TableDifference run(sql::RowStream& olderStream, sql::RowStream& newerStream) {
    Side older(olderStream, "--from"), newer(newerStream, "--source");
    advance(older);
    advance(newer);
    while (older.has || newer.has) {
      // An exhausted side counts as the larger key, so what is left of the other side drains as
      // inserts or deletes. With older keys 1, 2 and newer keys 2, 3, c is negative, zero, then 1:
      // one delete, one pair, one insert.
      int c = !older.has ? 1 : !newer.has ? -1 : compareKeys(older.row, newer.row);
      if (c < 0) {
        ++out_.counts.deleted;
        if (sink_) sink_->deleted(older.row);
        advance(older);
      } else if (c > 0) {
        ++out_.counts.inserted;
        if (sink_) sink_->upserted(newer.row, true);
        chain_.add(newer.formed);
        advance(newer);
      } else {
        if (!sameRow(older.formed, newer.formed)) {
          ++out_.counts.updated;
          if (sink_) sink_->upserted(newer.row, false);
        }
        // Unchanged rows are chained too: the checksum covers the whole newer table, not only its
        // changes.
        chain_.add(newer.formed);
        advance(older);
        advance(newer);
      }
    }
    out_.newer = chain_.sum();
    return out_;
  }

 private:
  void advance(Side& side) {
    side.has = side.stream.nextView(side.row);
    if (!side.has) return;
    side.formed = side.row;
    form_.apply(side.formed);
    if (!side.previousKey.empty()) {
      int c = 0;
      for (std::size_t k = 0; k < keyAt_.size() && c == 0; ++k)
        c = compareStored(side.previousKey[k], side.row[keyAt_[k]]);
      // Equal neighbouring keys pass only when the key spans every column, where duplicates are
      // equal throughout. They pair off one to one: two copies in older and three in newer give
      // one insert.
      if (c >= 0 && !(c == 0 && keyAt_.size() == side.row.size()))
        throw Error::finding(msg::fill(msg::kCatchUpKeyOrder, side.name));
    }
    side.previousKey.resize(keyAt_.size());
    for (std::size_t k = 0; k < keyAt_.size(); ++k) copyInto(side.previousKey[k], side.row[keyAt_[k]]);
  }

  int compareKeys(const std::vector<ValueView>& a, const std::vector<ValueView>& b) const {
    for (std::size_t k : keyAt_)
      if (int c = compareStored(a[k], b[k]); c != 0) return c;
    return 0;
  }

  // Equal values give equal canonical texts; values that differ as read
  // are compared by their canonical texts, which decide.
  bool sameValue(std::size_t i, const ValueView& a, const ValueView& b) {
    // Compared as truth values, so a stored 1 and a stored 2 are equal and give no update.
    if (isBool_[i]) return sqliteBool(a) == sqliteBool(b);
    if (sql::sameAsRead(a, b)) return true;
    textA_.clear();
    textB_.clear();
    encoders_[i].encode(&a, 1, textA_);
    encoders_[i].encode(&b, 1, textB_);
    return textA_ == textB_;
  }

  bool sameRow(const std::vector<ValueView>& a, const std::vector<ValueView>& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!sameValue(i, a[i], b[i])) return false;
    return true;
  }

  const RowForm& form_;
  ChangeSink* sink_;
  ChecksumChain chain_;
  std::vector<std::size_t> keyAt_;
  std::vector<RowEncoder> encoders_;
  std::vector<bool> isBool_;
  std::string textA_, textB_;
  TableDifference out_;
};

}  // namespace

TableDifference diffTable(sql::RowStream& older, sql::RowStream& newer, const std::vector<std::string>& columns,
                          const std::vector<std::string>& keys, const BoolSet& bools, const RowForm& form,
                          ChangeSink* sink) {
  return Merge(columns, keys, bools, form, sink).run(older, newer);
}

}  // namespace ferrowain::catchup
