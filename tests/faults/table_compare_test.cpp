// The fault suite's proof of equal tables must itself see every kind of
// difference: a changed text, a flipped boolean, a float off by its last bit,
// a byte string one byte longer, a value turned NULL, a row missing, a row too many.
#include <gtest/gtest.h>

#include "faults/fault_kit.h"
#include "faults/table_compare.h"
#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

TEST(TableComparer, SeesEveryKindOfDifference) {
  if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
  if (!faults::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
  testing::TempDir dir;
  std::string snap = dir.file("snap.db");
  faults::buildSample(snap, 1, 8);
  testing::ScratchDatabase db;
  auto r = testing::runFerrowain({"migrate", "--source", snap, "--target", db.dsn(), "--migration-id", "c1"});
  ASSERT_EQ(r.status, 0) << r.err;
  faults::TableComparer cmp(db.dsn(), snap);
  ASSERT_EQ(cmp.differences(), std::vector<std::string>{});

  struct Case {
    std::string table, change, undo = "";  // undo "" = put the kept rows back
  } cases[] = {
      {"users", "UPDATE users SET name = name || 'x' WHERE id = (SELECT min(id) FROM users)"},
      // (Deleting conversations would take their messages along.)
      {"conversations", "UPDATE conversations SET pinned = NOT pinned WHERE id = (SELECT max(id) FROM conversations)",
       "UPDATE conversations SET pinned = NOT pinned WHERE id = (SELECT max(id) FROM conversations)"},
      {"memory_entries",
       "UPDATE memory_entries SET confidence = confidence * (1 + 2.3e-16) "
       "WHERE id = (SELECT min(id) FROM memory_entries WHERE confidence > 0.1)"},
      {"knowledge_vectors", "UPDATE knowledge_vectors SET vec = vec || '\\x00'::bytea WHERE ctid = "
                            "(SELECT min(ctid) FROM knowledge_vectors)"},
      {"events", "UPDATE events SET payload = NULL WHERE ctid = (SELECT min(ctid) FROM events WHERE payload IS NOT NULL)"},
      {"events", "DELETE FROM events WHERE ctid = (SELECT max(ctid) FROM events)"},
      {"settings", "INSERT INTO settings SELECT owner, scope || '-extra', \"values\" FROM settings LIMIT 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    db.exec("CREATE TABLE kept AS SELECT * FROM \"" + c.table + "\"");
    db.exec(c.change);
    std::vector<std::string> d = cmp.differences();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].rfind(c.table + ": ", 0), 0u) << d[0];
    if (c.undo.empty())
      db.exec("DELETE FROM \"" + c.table + "\"; INSERT INTO \"" + c.table + "\" SELECT * FROM kept");
    else
      db.exec(c.undo);
    db.exec("DROP TABLE kept");
    EXPECT_EQ(cmp.differences(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace ferrowain
