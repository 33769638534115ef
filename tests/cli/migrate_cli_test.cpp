// The migrate command's flags and the failures that come before any target
// is touched: exact output and exit status of the built binary.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/error.h"
#include "support/process.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::runFerrowain;
using testing::TempDir;

const char* kListing =
    "Usage of migrate:\n"
    "  -artifacts string\n"
    "    \t工件对象目录（可选；仅盘点清单入报告，不复制）\n"
    "  -jobs string\n"
    "    \t并行连接数（缺省 1：按复制顺序逐表；N>1 时 N 表同时复制并以 N 连接校验）\n"
    "  -migration-id string\n"
    "    \t迁移实例名（人工指定，报告与续传身份的一部分）\n"
    "  -out string\n"
    "    \t报告输出 JSON 路径（缺省打印到 stdout）\n"
    "  -source string\n"
    "    \t冻结快照路径（backup 子命令产物；不接受活跃库）\n"
    "  -target string\n"
    "    \t目标 PostgreSQL DSN（须为空库或同身份续传库）\n";

TEST(MigrateCli, HelpAndFlagErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, kListing},
      {{"--help"}, 0, kListing},
      {{"--source", "x", "-help"}, 0, kListing},
      {{"--sorce", "x"}, 2, std::string("flag provided but not defined: -sorce\n") + kListing},
      {{"--target", "t", "--source"}, 2, std::string("flag needs an argument: -source\n") + kListing},
      {{"---source=x"}, 2, std::string("bad flag syntax: ---source=x\n") + kListing},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"migrate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runFerrowain(args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

// Without all three required flags nothing is opened: the source path is
// not created and no artifact directory appears beside it.
TEST(MigrateCli, RequiredFlags) {
  TempDir t;
  std::string src = t.file("snap.db");
  std::vector<std::vector<std::string>> cases = {
      {},
      {"--source", src},
      {"--source", src, "--target", "host=127.0.0.1 port=1"},
      {"--target", "host=127.0.0.1 port=1", "--migration-id", "m"},
      {"--source", src, "--migration-id", "m"},
      {"--source=", "--target", "x", "--migration-id", "m"},
      // (A word left over is named before a missing flag: front_cli_test.)
  };
  for (const auto& args : cases) {
    std::vector<std::string> full = {"migrate"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = runFerrowain(full, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ferrowain: --source、--target、--migration-id 必填\n");
    EXPECT_FALSE(testing::fileExists(src));
    EXPECT_FALSE(testing::fileExists(t.file("migrate-artifacts")));
  }
}

// A --jobs that is not a whole number from 1 to 64 is a usage error (exit 2,
// as for --limit), found before the source or the target is opened.
TEST(MigrateCli, JobsOutOfRange) {
  TempDir t;
  std::string src = t.file("snap.db");
  for (const char* jobs : {"0", "-1", "x", "65", "1e3", "2 ", "99999999999999999999"}) {
    auto r = runFerrowain({"migrate", "--source", src, "--target", "host=127.0.0.1 port=1", "--migration-id", "m",
                           "--jobs", jobs},
                          t.path());
    EXPECT_EQ(r.status, 2) << jobs;
    EXPECT_EQ(r.out, "") << jobs;
    EXPECT_EQ(r.err.rfind(cat("invalid value ", quoteText(jobs), " for flag -jobs: 须为 1 到 64 的整数\nUsage of migrate:\n"), 0),
              0u)
        << r.err;
    EXPECT_FALSE(testing::fileExists(src));
    EXPECT_FALSE(testing::fileExists(t.file("migrate-artifacts")));
  }
}

TEST(MigrateCli, MissingSourceOpensNothing) {
  TempDir t;
  std::string src = t.file("nope/snap.db");
  auto r = runFerrowain({"migrate", "--source", src, "--target", "host=127.0.0.1 port=1 password=s3cret",
                         "--migration-id", "m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ferrowain: source " + src + ": stat " + src + ": No such file or directory\n");
  EXPECT_FALSE(testing::fileExists(t.file("nope")));
}

// A report path naming the snapshot (by any spelling, or one of its journal
// files) is refused before anything is opened: nothing touches the target.
TEST(MigrateCli, ReportOverTheSnapshotIsRefused) {
  TempDir t;
  testing::writeFile(t.file("snap.db"), "not looked at");
  ASSERT_EQ(::symlink("snap.db", t.file("alias.db").c_str()), 0);
  for (const char* out : {"snap.db", "./snap.db", "alias.db", "snap.db-wal", "snap.db-journal"}) {
    auto r = runFerrowain({"migrate", "--source", "snap.db", "--target", "host=127.0.0.1 port=1", "--migration-id",
                           "m", "--out", out},
                          t.path());
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_EQ(r.out, "") << out;
    EXPECT_EQ(r.err, "ferrowain: 报告输出不得与源同文件\n") << out;
  }
  EXPECT_EQ(testing::readFile(t.file("snap.db")), "not looked at");
  EXPECT_FALSE(testing::fileExists(t.file("migrate-artifacts")));
}

TEST(MigrateCli, SourceThatIsNotABackendDatabase) {
  TempDir t;
  std::string src = t.file("empty.db");
  testing::writeFile(src, "");
  auto r = runFerrowain({"migrate", "--source", src, "--target", "host=127.0.0.1 port=1", "--migration-id", "m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ferrowain: 源库缺 schema_migrations（不是本工具管理的库）：no such table: schema_migrations\n");
  EXPECT_FALSE(testing::fileExists(t.file("migrate-artifacts")));
}

}  // namespace
}  // namespace ferrowain
