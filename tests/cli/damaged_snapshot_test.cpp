// A snapshot with damage SQLite can see, in the three places it hides: a
// page overwritten (the quick check sees it), an index entry pointing at no
// row in an index the copy never reads (only the whole check sees it), and
// the same in the key index the copy reads its table through (the copy
// meets it). plan refuses each with the integrity check's line; migrate
// refuses the first before it writes anything, never records the second as
// finished, and names the third a damaged snapshot that only a new one
// cures, whatever the number of jobs.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/error.h"
#include "sql/sqlite.h"
#include "support/catalogue.h"
#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::ProcessResult;
using testing::runFerrowain;
using testing::ScratchDatabase;

constexpr int64_t kPage = 4096;

// The leaf pages of one b-tree of the file, from SQLite's own page map.
std::vector<int64_t> leafPages(const std::string& path, const std::string& btree) {
  auto db = sql::SqliteDb::open(path, sql::SqliteDb::Mode::ReadOnlyQueries);
  EXPECT_EQ(db.queryInt("PRAGMA page_size"), kPage);
  sql::SqliteStmt st = db.prepare("SELECT pageno FROM dbstat WHERE name=? AND pagetype='leaf' ORDER BY pageno");
  st.bind(1, btree);
  std::vector<int64_t> pages;
  while (st.step()) pages.push_back(st.columnInt(0));
  return pages;
}

std::string readAt(int fd, int64_t at, std::size_t n) {
  std::string out(n, '\0');
  EXPECT_EQ(::pread(fd, out.data(), n, at), static_cast<ssize_t>(n));
  return out;
}

void writeAt(int fd, int64_t at, const std::string& bytes) {
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
}

uint64_t varint(const std::string& b, std::size_t& i) {
  uint64_t v = 0;
  for (int k = 0; k < 9; ++k) {
    auto x = static_cast<unsigned char>(b[i++]);
    if (k == 8) return (v << 8) | x;
    v = (v << 7) | (x & 0x7f);
    if (x < 0x80) break;
  }
  return v;
}

std::size_t serialSize(uint64_t t) {
  static const std::size_t fixed[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  return t < 10 ? fixed[t] : static_cast<std::size_t>((t - 12) / 2);
}

// A middle leaf page of the b-tree overwritten with bytes no page holds.
void overwritePage(const std::string& path, const std::string& btree) {
  std::vector<int64_t> pages = leafPages(path, btree);
  ASSERT_GE(pages.size(), 3u);
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  writeAt(fd, (pages[pages.size() / 2] - 1) * kPage, std::string(kPage, '\xab'));
  ::close(fd);
}

// One entry of an index made to point at a row that does not exist: the
// row id at the end of its record (a two-byte integer) becomes 32752. The
// pages stay well formed.
void pointEntryNowhere(const std::string& path, const std::string& index) {
  std::vector<int64_t> pages = leafPages(path, index);
  ASSERT_GE(pages.size(), 3u);
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  for (std::size_t p = pages.size() / 2; p < pages.size(); ++p) {
    int64_t base = (pages[p] - 1) * kPage;
    std::string page = readAt(fd, base, kPage);
    int cells = (static_cast<unsigned char>(page[3]) << 8) | static_cast<unsigned char>(page[4]);
    for (int c = 0; c < cells; ++c) {
      std::size_t at = (static_cast<unsigned char>(page[8 + 2 * c]) << 8) | static_cast<unsigned char>(page[9 + 2 * c]);
      std::size_t i = at;
      uint64_t payload = varint(page, i);
      if (payload > 500) continue;  // an entry held wholly on its page
      std::size_t record = i, h = i;
      uint64_t headerSize = varint(page, h);
      std::vector<uint64_t> types;
      while (h < record + headerSize) types.push_back(varint(page, h));
      if (types.empty() || types.back() != 2) continue;
      std::size_t body = record + headerSize;
      for (std::size_t k = 0; k + 1 < types.size(); ++k) body += serialSize(types[k]);
      writeAt(fd, base + static_cast<int64_t>(body), std::string("\x7f\xf0", 2));
      ::close(fd);
      return;
    }
  }
  ::close(fd);
  FAIL() << "no entry with a two-byte row id in " << index;
}

class DamagedSnapshot : public ::testing::Test {
 public:
  void SetUp() override {
    if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
    if (!testing::sampleBuilderPresent()) GTEST_SKIP() << "ferrowain-sample not built";
  }
  testing::TempDir dir_;
};

TEST_F(DamagedSnapshot, PlanRefusesItAndMigrateNeverEndsVerified) {
  const std::string planLine = "ferrowain: 快照完整性校验失败：";
  struct Case {
    const char* name;
    void (*damage)(const std::string&, const std::string&);
    const char* btree;
    const char* jobs;
    std::string migrateLine;  // what migrate's line begins with
    bool writesNothing;       // refused before the first write
  } cases[] = {
      {"a page of an index overwritten", overwritePage, "idx_messages_conv", "1", planLine, true},
      {"an index the copy never reads", pointEntryNowhere, "idx_messages_conv", "1", planLine, false},
      {"the key index the copy reads", pointEntryNowhere, "sqlite_autoindex_messages_1", "1",
       "ferrowain: 快照已损坏，原样重跑无用，须用 backup 重新生成快照：table messages: database disk image is malformed\n",
       false},
      {"the key index, with four jobs", pointEntryNowhere, "sqlite_autoindex_messages_1", "4",
       "ferrowain: 快照已损坏，原样重跑无用，须用 backup 重新生成快照：table messages: database disk image is malformed\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string snap = dir_.file(std::string(c.name) + ".db");
    std::filesystem::copy_file(testing::cachedSample(1, 3), snap);
    c.damage(snap, c.btree);
    ScratchDatabase db;
    std::vector<std::string> before = testing::catalogueDump(db);

    ProcessResult p = runFerrowain({"plan", "--source", snap, "--target", db.dsn(), "--migration-id", "m1"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err.rfind(planLine, 0), 0u) << p.err;
    EXPECT_EQ(testing::catalogueDump(db), before);

    // Run twice: the same line again, never the advice to run it again.
    for (int run = 0; run < 2; ++run) {
      ProcessResult m = runFerrowain(
          {"migrate", "--source", snap, "--target", db.dsn(), "--migration-id", "m1", "--jobs", c.jobs});
      EXPECT_EQ(m.status, 1);
      EXPECT_EQ(m.err.rfind(c.migrateLine, 0), 0u) << m.err;
      if (c.writesNothing) {
        EXPECT_EQ(testing::catalogueDump(db), before);
      } else {
        EXPECT_EQ(db.scalar("SELECT COALESCE(finished_at, '<null>') FROM migration_control"), "<null>");
      }
    }
  }
}

}  // namespace
}  // namespace ferrowain
