// The rules both sides of the proof share: the boolean rule and the canonical
// text of a blob. A slip in either changes the source's and the target's
// checksums alike, so the verification cannot see it; these tests pin them
// with values worked out independently.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "checksum/chain.h"
#include "common/digest.h"
#include "source/source_scan.h"
#include "sql/sqlite.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using sql::Value;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Every bit of the integer counts: a rule that looked at 32 of them would
// copy 4294967296 as false (and verify).
TEST(SharedRules, BooleanRuleReadsAllSixtyFourBits) {
  struct Case {
    int64_t v;
    bool want;
  } cases[] = {
      {0, false},
      {1, true},
      {-1, true},
      {int64_t{1} << 32, true},
      {-(int64_t{1} << 32), true},
      {int64_t{1} << 40, true},
      {int64_t{0x7fffffff00000000}, true},
      {kMin, true},
      {kMax, true},
      {int64_t{1} << 31, true},
  };
  for (const auto& c : cases) {
    const Value v = Value::integer(c.v);
    EXPECT_EQ(sqliteBool(v), c.want) << c.v;
    EXPECT_EQ(normalize(Value::integer(c.v), true), Value::boolean(c.want)) << c.v;
    EXPECT_EQ(canonicalRow({"f"}, {Value::integer(c.v)}, {"f"}),
              std::string(R"([{"K":"f","V":)") + (c.want ? "true" : "false") + "}]")
        << c.v;
  }
}

// Standard Base64 with its "=" padding (RFC 4648): without it a 1- or
// 2-byte blob gets another canonical text, and every stored checksum over
// such blobs stops matching.
TEST(SharedRules, BlobsCarryPaddedBase64) {
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {"", ""},
      {std::string("\0", 1), "AA=="},
      {std::string("\0\1", 2), "AAE="},
      {"\xff\xfe\xfd", "//79"},
      {std::string("\0\1\2\3", 4), "AAECAw=="},
      {std::string("\0\1\2\3\4", 5), "AAECAwQ="},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64(c.bytes), c.want);
    EXPECT_EQ(normalize(Value::bytes(c.bytes), false), Value::text(c.want));
    EXPECT_EQ(canonicalRow({"b"}, {Value::bytes(c.bytes)}, {}), R"([{"K":"b","V":")" + c.want + "\"}]");
  }
}

// A chain over rows with short blobs and wide integers in a boolean column,
// its digests computed outside this code; the same from a SQLite file.
const std::vector<std::string> kColumns = {"flag", "id", "payload"};
const BoolSet kBools = {"flag"};
const char* kSums[] = {
    "ed5f38a336fe1398b97ccd8bf4a7d5a1d3c5d3108eaa997c609f98ab408660fb",
    "5d51db3ba043d6e1ce6af3af7780bbdd6a0974a74a8e28b99047aed0a4450fe2",
    "83e0f68bab984f428727de23eee27917390d0962189406e886f8946e55a019bb",
};

TEST(SharedRules, WorkedChainOverShortBlobsAndWideFlags) {
  std::vector<std::vector<Value>> rows = {
      {Value::integer(-(int64_t{1} << 32)), Value::integer(1), Value::bytes(std::string("\0", 1))},
      {Value::integer(kMin), Value::integer(2), Value::bytes(std::string("\0\1", 2))},
      {Value::integer(0), Value::integer(3), Value::bytes("\xff\xfe\xfd")},
  };
  EXPECT_EQ(canonicalRow(kColumns, rows[0], kBools), R"([{"K":"flag","V":true},{"K":"id","V":1},{"K":"payload","V":"AA=="}])");
  EXPECT_EQ(canonicalRow(kColumns, rows[1], kBools), R"([{"K":"flag","V":true},{"K":"id","V":2},{"K":"payload","V":"AAE="}])");
  ChecksumChain chain(kColumns, kBools);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    chain.add(rows[i]);
    EXPECT_EQ(chain.sum().checksum, kSums[i]) << i;
  }

  testing::TempDir dir;
  auto db = sql::SqliteDb::open(dir.file("w.db"), sql::SqliteDb::Mode::Create);
  db.exec("CREATE TABLE w (id INTEGER PRIMARY KEY, flag INTEGER, payload BLOB);"
          "INSERT INTO w VALUES (3, 0, x'fffefd'), (1, -4294967296, x'00'), (2, -9223372036854775808, x'0001');");
  EXPECT_EQ(sourceScan(db, "w", kColumns, {"id"}, kBools), (TableSum{3, kSums[2]}));
}

}  // namespace
}  // namespace ferrowain
