/*
 * Compares the tables of two snapshots, spread over worker threads. diffSnapshots first reads the
 * table shapes from the target on the calling thread, then the workers draw table indexes from a
 * shared counter and run diffOne on each with their own handles. Results land in the table entries
 * themselves, so the order stays as given, whichever worker finishes first.
 */
#include "ferrowain/catchup/table_changes.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "common/error.h"
#include "common/interrupt.h"
#include "common/worker_group.h"
#include "common/messages.h"
#include "source/source.h"
#include "sql/statements.h"

namespace ferrowain::catchup {

namespace {

// The rows of a table a snapshot does not have.
class NoRows : public sql::RowStream {
 public:
  bool next(std::vector<sql::Value>&) override { return false; }
  bool nextView(std::vector<sql::ValueView>&) override { return false; }
};

void diffOne(TableChange& c, sql::SqliteDb& older, sql::SqliteDb& newer, const SpillDir* spills, std::size_t index) {
  const target::TargetTable& t = c.shape;
  const std::string scan = sql::scanStatement(t.name, t.columns, t.keys);
  NoRows none;
  std::optional<sql::SqliteStmt> olderRows, newerRows;
  // Prepared only where the table exists, as SQLite refuses to prepare a select on a missing
  // table; the other side reads from none.
  if (c.inOlder) olderRows.emplace(older.prepare(scan));
  if (c.inNewer) newerRows.emplace(newer.prepare(scan));
  std::unique_ptr<ChangeSpill> spill;
  if (spills) spill = std::make_unique<ChangeSpill>(*spills, index, t.columns.size());
  RowForm form = target::rowFormOf(t);
  c.diff = diffTable(olderRows ? static_cast<sql::RowStream&>(*olderRows) : none,
                     newerRows ? static_cast<sql::RowStream&>(*newerRows) : none, t.columns, t.keys, t.bools, form,
                     spill.get());
  // An unchanged table's spill is dropped on return, leaving c.spill null.
  if (spill && c.diff.counts.any()) {
    spill->finish();
    c.spill = std::move(spill);
  }
}

}  // namespace

std::vector<SnapshotHandles> openReaders(const SnapshotFile& older, const SnapshotFile& newer, int count) {
  std::vector<SnapshotHandles> out;
  out.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i)
    out.push_back({openSnapshotReader(older.path, older.checked), openSnapshotReader(newer.path, newer.checked)});
  return out;
}

std::vector<TableChange> diffSnapshots(sql::PgPool& db, std::vector<SnapshotHandles>& readers,
                                       std::vector<TableChange> tables, const SpillDir* spills) {
  for (TableChange& c : tables)
    c.shape = withPrefix(msg::fill(msg::kTablePrefix, c.table), [&] { return target::readTargetTable(db, c.table); });
  // Four readers and two tables give two workers. At least one is started, so readers must not be
  // empty even when tables is.
  std::size_t workers = std::max<std::size_t>(1, std::min(readers.size(), tables.size()));
  std::atomic<std::size_t> next{0};
  WorkerGroup group;
  for (std::size_t w = 0; w < workers; ++w)
    group.start([&, w] {
      SnapshotHandles& r = readers[w];
      // fetch_add hands out each index once, so no two workers touch the same entry and tables
      // needs no lock.
      for (std::size_t i; !group.stopped() && (i = next.fetch_add(1)) < tables.size();) {
        interrupt::throwIfRequested();
        withPrefix(msg::fill(msg::kTablePrefix, tables[i].table),
                   [&] { diffOne(tables[i], r.older, r.newer, spills, i); });
      }
    });
  // The workers hold references to locals of this function, so they must end before it returns.
  group.join();
  return tables;
}

}  // namespace ferrowain::catchup
