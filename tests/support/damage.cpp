/*
 * Damages a SQLite file in place by writing raw bytes at computed offsets. SQLite is used first,
 * to list the leaf pages of the chosen b-tree; the file is then opened directly and changed
 * without SQLite's knowledge. Both kinds of damage want at least three leaf pages, so the table or
 * index must hold enough rows.
 */
#include "support/damage.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sql/sqlite.h"

namespace ferrowain::testing {

namespace {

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

// Reads SQLite's big-endian variable-length integer and moves i past it. Each byte gives seven
// bits while its high bit says more follow; a ninth byte gives all eight. The bytes 0x81 0x00 give
// 1 * 128 + 0 = 128.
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
  // From 12 on, even types are blobs and odd ones text; the integer division serves both, so 16
  // and 17 each give 2 bytes.
  return t < 10 ? fixed[t] : static_cast<std::size_t>((t - 12) / 2);
}

}  // namespace

void overwritePage(const std::string& path, const std::string& btree) {
  std::vector<int64_t> pages = leafPages(path, btree);
  ASSERT_GE(pages.size(), 3u);
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Page numbers start at 1, so page 3 begins at byte 8192.
  writeAt(fd, (pages[pages.size() / 2] - 1) * kPage, std::string(kPage, '\xab'));
  ::close(fd);
}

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
      // A leaf page's header takes 8 bytes; after it come the two-byte big-endian offsets of the
      // cells.
      std::size_t at = (static_cast<unsigned char>(page[8 + 2 * c]) << 8) | static_cast<unsigned char>(page[9 + 2 * c]);
      std::size_t i = at;
      uint64_t payload = varint(page, i);
      if (payload > 500) continue;  // an entry held wholly on its page
      std::size_t record = i, h = i;
      uint64_t headerSize = varint(page, h);
      std::vector<uint64_t> types;
      while (h < record + headerSize) types.push_back(varint(page, h));
      // The row id is the last column of an index record. Only type 2, a two-byte integer, can
      // take the new value without changing the record's length.
      if (types.empty() || types.back() != 2) continue;
      std::size_t body = record + headerSize;
      // Skips the values of the columns before the row id.
      for (std::size_t k = 0; k + 1 < types.size(); ++k) body += serialSize(types[k]);
      writeAt(fd, base + static_cast<int64_t>(body), std::string("\x7f\xf0", 2));
      ::close(fd);
      return;
    }
  }
  ::close(fd);
  ADD_FAILURE() << "no entry with a two-byte row id in " << index;
}

}  // namespace ferrowain::testing
