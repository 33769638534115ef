// The entry and the flag rules, seen from outside: exit status, standard
// output and standard error compared byte for byte.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::runFerrowain;

// Expected on standard error, with status 2, when the first argument selects no subcommand. Since
// the comparison is exact, the fullwidth punctuation and the final newline are part of the
// contract.
const std::string kUsage = "用法：ferrowain <inventory|backup|migrate> [flags]（-h 看各子命令 flags）\n";

// A listing has its flags in alphabetical order, each with its type, then a line of four spaces
// and a tab before the description. It is reused for both help (status 0) and usage errors (status
// 2), where it follows the message, so a change to one flag's text touches many cases.
const std::string kInventoryListing =
    "Usage of inventory:\n"
    "  -artifacts string\n"
    "    \t工件对象目录（可选；盘点文件清单与哈希）\n"
    "  -out string\n"
    "    \t报告输出 JSON 路径（缺省打印到 stdout）\n"
    "  -source string\n"
    "    \tSQLite 库路径（活跃库或冻结快照）\n";

const std::string kBackupListing =
    "Usage of backup:\n"
    "  -out string\n"
    "    \t快照输出路径（不得与源同文件；已存在则拒绝）\n"
    "  -source string\n"
    "    \t活跃 SQLite 库路径\n";

// One run and what it must give. There is no field for standard output because expectAll requires
// it to be empty; a run that prints a result needs its own test.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string err;
};

// Brackets each argument for failure messages, so that empty words and stray spaces stay visible:
// {"migrate "} gives "[migrate ]", {""} gives "[]", and no arguments at all gives an empty text.
std::string shown(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

// Runs the cases in order and goes on after a mismatch, since EXPECT does not end the function;
// one bad case does not hide the others. Tests that look for created files pass a temporary
// directory as cwd, so that relative names such as s.db would land there.
void expectAll(const std::vector<Case>& cases, const std::string& cwd = "") {
  for (const auto& c : cases) {
    auto r = runFerrowain(c.args, cwd);
    EXPECT_EQ(r.status, c.status) << shown(c.args);
    EXPECT_EQ(r.out, "") << shown(c.args);
    EXPECT_EQ(r.err, c.err) << shown(c.args);
  }
}

// Words are matched exactly: another letter case or a trailing space selects nothing, and flags
// behind an unknown word do not change the answer. The words version, --version, plan and verify
// are accepted as well, as later tests show.
TEST(Dispatch, UsageForAnythingButTheThreeWords) {
  expectAll({
      {{}, 2, kUsage},
      {{"help"}, 2, kUsage},
      {{"-h"}, 2, kUsage},
      {{"--help"}, 2, kUsage},
      {{"Inventory"}, 2, kUsage},
      {{"BACKUP", "--source", "x"}, 2, kUsage},
      {{"migrate "}, 2, kUsage},
      {{""}, 2, kUsage},
      {{"restore", "--source", "a"}, 2, kUsage},
  });
}

// Help wins wherever the parser meets it, even after complete and usable flags, and takes one or
// two dashes. The listing goes to standard error although the status is 0.
TEST(Flags, HelpListsTheSubcommandsFlagsAndDoesNoWork) {
  testing::TempDir t;
  expectAll(
      {
          {{"inventory", "-h"}, 0, kInventoryListing},
          {{"inventory", "--help"}, 0, kInventoryListing},
          {{"inventory", "-help", "--source", "x.db"}, 0, kInventoryListing},
          {{"inventory", "--source", "x.db", "--h"}, 0, kInventoryListing},
          {{"backup", "-h"}, 0, kBackupListing},
          {{"backup", "--source", "live.db", "--out", "snap/s.db", "-h"}, 0, kBackupListing},
      },
      t.path());
  // Nothing was opened or created.
  EXPECT_EQ(testing::runProcess({"/bin/ls", "-A", t.path()}).out, "");
}

// The first flag that fails decides the message. For an undefined flag or a missing value the name
// is printed with one dash and without its value: "-x=1" is reported as "-x", "--source" as
// "-source". Bad syntax instead echoes the argument as typed, such as "---source".
TEST(Flags, ParseErrorsExitTwoWithMessageAndListing) {
  expectAll({
      {{"inventory", "--bogus"}, 2, "flag provided but not defined: -bogus\n" + kInventoryListing},
      {{"inventory", "--source=a.db", "-x=1"}, 2, "flag provided but not defined: -x\n" + kInventoryListing},
      {{"inventory", "--source"}, 2, "flag needs an argument: -source\n" + kInventoryListing},
      {{"inventory", "---source", "a.db"}, 2, "bad flag syntax: ---source\n" + kInventoryListing},
      {{"inventory", "-=a.db"}, 2, "bad flag syntax: -=a.db\n" + kInventoryListing},
      {{"backup", "--target", "x"}, 2, "flag provided but not defined: -target\n" + kBackupListing},
      {{"backup", "--source", "a", "--out"}, 2, "flag needs an argument: -out\n" + kBackupListing},
  });
}

TEST(Flags, ParsingStopsAtAWordThatIsNotAFlag) {
  // A "--" ends the flags and is itself consumed, so in the second case the first word left over
  // is "--source", not "--".
  testing::TempDir t;
  // The word and everything after it are left over, whatever seems missing.
  expectAll(
      {
          {{"inventory", "stray", "--source", "x.db"}, 2, "多余的参数：\"stray\"（不接受 flag 之外的参数；含空格的 DSN 须整体加引号）\n" + kInventoryListing},
          {{"inventory", "--", "--source", "x.db"}, 2, "多余的参数：\"--source\"（不接受 flag 之外的参数；含空格的 DSN 须整体加引号）\n" + kInventoryListing},
          {{"backup", "--source", "live.db", "stray", "--out", "s.db"}, 2, "多余的参数：\"stray\"（不接受 flag 之外的参数；含空格的 DSN 须整体加引号）\n" + kBackupListing},
          // Undefined flags after the stop are never looked at.
          {{"inventory", "stray", "--bogus"}, 2, "多余的参数：\"stray\"（不接受 flag 之外的参数；含空格的 DSN 须整体加引号）\n" + kInventoryListing},
      },
      t.path());
}

TEST(Dispatch, SubcommandErrorIsOneLineWithStatusOne) {
  testing::TempDir t;
  auto r = runFerrowain({"inventory", "--source", t.file("none.db")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The path appears twice, once from the source prefix and once from the stat error inside it.
  // Unlike the usage errors above, no flag listing follows.
  EXPECT_EQ(r.err, "ferrowain: source " + t.file("none.db") + ": stat " + t.file("none.db") +
                       ": No such file or directory\n");
}

}  // namespace
}  // namespace ferrowain

namespace ferrowain {
namespace {

const std::string kMigrateListing =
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

// Takes the word with its quotes already on, so an empty leftover word is passed as "\"\"". The
// result ends in a newline, and callers append the subcommand's listing directly.
std::string leftover(const std::string& quoted) {
  return "多余的参数：" + quoted + "（不接受 flag 之外的参数；含空格的 DSN 须整体加引号）\n";
}

// A word after the flags hides a mistake (a flag after it is never parsed,
// an unquoted DSN loses everything after its first space), so it is a usage
// error, and nothing is opened, created or connected to.
TEST(Flags, LeftoverWordsAreAUsageErrorNamingTheFirstOne) {
  testing::TempDir t;
  const std::string dsn = "host=127.0.0.1 port=1 dbname=none";
  // The DSN in dsn is a single argument despite its spaces, so it is one value; split into words,
  // only "host=h" reaches --target and "port=5432" is the first leftover. The version subcommand
  // defines no flags, which is why its listing is the heading alone.
  expectAll(
      {
          {{"migrate", "--source", "s.db", "--target", dsn, "--migration-id", "t1", "--out", "r.json", "extra-word",
            "--jobs", "8"},
           2,
           leftover("\"extra-word\"") + kMigrateListing},
          {{"migrate", "--source", "s.db", "--migration-id", "x", "--target", "host=h", "port=5432", "user=u"},
           2,
           leftover("\"port=5432\"") + kMigrateListing},
          {{"migrate", "--source", "s.db", "--target", dsn, "--migration-id", "t1", "--", "--out", "r.json"},
           2,
           leftover("\"--out\"") + kMigrateListing},
          {{"inventory", "--source", "live.db", "live2.db"}, 2, leftover("\"live2.db\"") + kInventoryListing},
          {{"inventory", "--source", "live.db", ""}, 2, leftover("\"\"") + kInventoryListing},
          {{"backup", "--source", "live.db", "--out", "s.db", "--", "x"}, 2, leftover("\"x\"") + kBackupListing},
          {{"version", "now"}, 2, leftover("\"now\"") + "Usage of version:\n"},
          {{"--version", "--short"}, 2, "flag provided but not defined: -short\nUsage of version:\n"},
      },
      t.path());
  // With -A, ls also shows dot files but not "." and "..", so a hidden temporary file would fail
  // this check too.
  EXPECT_EQ(testing::runProcess({"/bin/ls", "-A", t.path()}).out, "") << "nothing created";
}

// Leftover words are named before any missing flag: the parse stopped at
// the first of them, so the flags after it only look missing. With none
// left over, a missing flag has its own line.
TEST(Flags, LeftoverWordsComeBeforeMissingFlags) {
  testing::TempDir t;
  // A missing-flag line names every required flag, not just the absent one: with only --target
  // missing, migrate still lists all three. It comes without a listing, with status 1 for migrate,
  // backup and inventory but 2 for plan and verify. The listings of plan and verify are taken from
  // their own -h output, so these cases check that the two agree, not what the text says.
  expectAll(
      {
          {{"migrate", "--source", "S", "--target", "host=127.0.0.1", "port=5432", "dbname=s1", "user=u",
            "--migration-id", "m1"},
           2,
           leftover("\"port=5432\"") + kMigrateListing},
          {{"migrate", "--source", "S", "--target", "host=127.0.0.1 port=5432 dbname=s1 user=u"},
           1,
           "ferrowain: --source、--target、--migration-id 必填\n"},
          {{"migrate", "--migration-id", "x", "--target", "host=h", "port=5432", "--source", "s.db"},
           2,
           leftover("\"port=5432\"") + kMigrateListing},
          {{"migrate", "--migration-id", "x", "--source", "s.db"}, 1, "ferrowain: --source、--target、--migration-id 必填\n"},
          {{"backup", "--source", "live.db", "extra", "--out", "s.db"}, 2, leftover("\"extra\"") + kBackupListing},
          {{"backup", "--source", "live.db"}, 1, "ferrowain: --source 与 --out 必填\n"},
          {{"inventory", "extra"}, 2, leftover("\"extra\"") + kInventoryListing},
          {{"inventory"}, 1, "ferrowain: --source 必填\n"},
          {{"plan", "--target", "host=h", "port=1", "--source", "s.db"}, 2,
           leftover("\"port=1\"") + testing::runFerrowain({"plan", "-h"}).err},
          // verify and plan exit as diff does: a usage error is 2.
          {{"plan", "--target", "host=h port=1"}, 2, "ferrowain: --source、--target 必填\n"},
          {{"verify", "--source", "s.db", "--target", "host=h", "dbname=v"}, 2,
           leftover("\"dbname=v\"") + testing::runFerrowain({"verify", "-h"}).err},
          {{"verify", "--source", "s.db"}, 2, "ferrowain: --source、--target 必填\n"},
      },
      t.path());
  EXPECT_EQ(testing::runProcess({"/bin/ls", "-A", t.path()}).out, "") << "nothing created";
}

// Nothing follows the "--", so parsing succeeds and the run gets as far as the absent source,
// giving status 1 instead of 2.
TEST(Flags, ATrailingDoubleDashIsNotALeftover) {
  testing::TempDir t;
  auto r = runFerrowain({"inventory", "--source", t.file("none.db"), "--"});
  EXPECT_EQ(r.status, 1);
  // Calling rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.err.rfind("ferrowain: source ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace ferrowain
