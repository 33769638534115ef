/*
 * Checks the comparison of row counts between a live database and its snapshot. Agreement must
 * pass silently, and a mismatch must throw an error whose exact text names the table and both
 * counts.
 */
#include "ferrowain/backup.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace ferrowain {
namespace {

TEST(CompareCounts, FirstLiveTableThatDiffers) {
  struct Case {
    // Where two tables differ, only the first is reported. The nine billion case needs counts
    // wider than 32 bits.
    TableCounts live, snapshot;
    std::string error;  // "" for agreement
  } cases[] = {
      {{}, {}, ""},
      {{{"projects", 0}, {"users", 5}}, {{"projects", 0}, {"users", 5}}, ""},
      {{{"projects", 0}}, {}, ""},  // an empty table missing from the snapshot counts as 0
      {{{"projects", 3}}, {}, "快照计数不符：projects 源=3 快照=0"},
      {{{"projects", 1}, {"users", 5}}, {{"projects", 1}, {"users", 4}}, "快照计数不符：users 源=5 快照=4"},
      {{{"projects", 2}, {"users", 5}}, {{"projects", 1}, {"users", 4}}, "快照计数不符：projects 源=2 快照=1"},
      {{{"events", 9000000000}}, {{"events", 8999999999}}, "快照计数不符：events 源=9000000000 快照=8999999999"},
  };
  for (const auto& c : cases) {
    // Stays empty when nothing is thrown, so one comparison covers both outcomes.
    std::string got;
    try {
      compareCounts(c.live, c.snapshot);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error);
  }
}

}  // namespace
}  // namespace ferrowain
