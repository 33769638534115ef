/*
 * Writes reports to real files in a temporary directory and reads back their text and permission
 * bits. sampleReport and kSampleText belong together, one as a tree and the other as the exact
 * text expected on disk, so a change to one needs the same change to the other. The umask and the
 * working directory are shared by the whole process, which is why tests change them through scoped
 * guards. The two timestamp tests at the end touch no files.
 */
#include "ferrowain/report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/timestamp.h"
#include "support/temp_dir.h"
#include "unit/source_fixtures.h"

namespace ferrowain {
namespace {

using testing::TempDir;

Json sampleReport() {
  Json counts = Json::map();
  counts.set("users", 2).set("projects", 0);
  Json r = Json::map();
  r.set("source", "a&b <c>.db").set("table_counts", std::move(counts)).set("command", "inventory");
  r.set("empty", Json::map()).set("none", Json::list());
  return r;
}

const char* kSampleText =
    "{\n"
    "  \"command\": \"inventory\",\n"
    "  \"empty\": {},\n"
    "  \"none\": null,\n"
    "  \"source\": \"a\\u0026b \\u003cc\\u003e.db\",\n"
    "  \"table_counts\": {\n"
    "    \"projects\": 0,\n"
    "    \"users\": 2\n"
    "  }\n"
    "}\n";

// Sets the process umask for one test and restores it.
class Umask {
 public:
  // umask returns the mask it replaces, so one call both sets the new one and saves the old.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Runs one test in another working directory and returns to the old one.
class InDir {
 public:
  // old_ is initialised before the body runs, so it holds the starting directory and not the new
  // one.
  explicit InDir(const std::string& dir) : old_(absolutePathOfCwd()) { EXPECT_EQ(::chdir(dir.c_str()), 0); }
  ~InDir() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

 private:
  static std::string absolutePathOfCwd() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? buf : "/";
  }
  std::string old_;
};

TEST(WriteReport, CreatesDirectoryChainAndFileWithFixedModes) {
  TempDir t;
  // With no mask in force, the modes read back are exactly the ones writeReport asked for.
  Umask none(0);
  std::string out = t.file("a/b/c/report.json");
  writeReport(sampleReport(), out, 0644);
  EXPECT_EQ(testing::readFile(out), kSampleText);
  EXPECT_EQ(testing::modeOf(out), 0644u);
  for (auto d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(testing::modeOf(t.file(d)), 0755u) << d;
}

TEST(WriteReport, ModesAreNarrowedByTheUmask) {
  TempDir t;
  // 0644 without the bits of 077 is 0600, and 0755 for the directory becomes 0700.
  Umask narrow(077);
  std::string out = t.file("d/report.json");
  writeReport(sampleReport(), out, 0644);
  EXPECT_EQ(testing::modeOf(out), 0600u);
  EXPECT_EQ(testing::modeOf(t.file("d")), 0700u);
}

// A report names rows of the database it describes: it is no wider than
// that database. A new report and its new directories take the database's
// bits (before the umask); a report replaced keeps the mode it had, wider
// or narrower.
TEST(WriteReport, TakesTheSourcesModeAndKeepsAReplacedReportsMode) {
  Umask none(0);
  // existing is 0 when there is no report yet; the path then gains a directory to be created. A
  // directory adds the search bit wherever the source has the read bit, so 0640 gives 0750.
  struct Case {
    unsigned sourceMode, existing, want, wantDir;
  } cases[] = {
      {0600, 0, 0600, 0700},  {0640, 0, 0640, 0750},  {0644, 0, 0644, 0755},
      {0600, 0644, 0644, 0},  {0644, 0600, 0600, 0},  {0600, 0640, 0640, 0},
  };
  for (const Case& c : cases) {
    TempDir t;
    std::string source = t.file("app.db");
    testing::writeFile(source, "x");
    ::chmod(source.c_str(), c.sourceMode);
    std::string out = t.file(c.existing ? "report.json" : "new/report.json");
    if (c.existing) {
      testing::writeFile(out, "old");
      ::chmod(out.c_str(), c.existing);
    }
    // The source's mode is passed in both situations, yet a report already there keeps its own:
    // source 0600 over a 0644 report still gives 0644.
    writeReport(sampleReport(), out, reportModeFor(source));
    EXPECT_EQ(testing::readFile(out), kSampleText);
    EXPECT_EQ(testing::modeOf(out), c.want) << std::oct << c.sourceMode << " " << c.existing;
    if (!c.existing) {
      EXPECT_EQ(testing::modeOf(t.file("new")), c.wantDir) << std::oct << c.sourceMode;
    }
  }
  // A source that cannot be read gives the narrow mode.
  EXPECT_EQ(reportModeFor("/nonexistent/app.db"), 0600u);
}

TEST(WriteReport, TruncatesAnExistingLongerFile) {
  TempDir t;
  std::string out = t.file("report.json");
  // Longer than the sample, so without truncation a tail of x would follow the new text.
  testing::writeFile(out, std::string(10000, 'x'));
  writeReport(sampleReport(), out, 0644);
  EXPECT_EQ(testing::readFile(out), kSampleText);
}

TEST(WriteReport, PathWithoutDirectoryPartGoesToCurrentDirectory) {
  TempDir t;
  // Declared after the TempDir and so destroyed before it: the process has left the directory by
  // the time t goes.
  InDir in(t.path());
  writeReport(sampleReport(), "report.json", 0644);
  EXPECT_EQ(testing::readFile(t.file("report.json")), kSampleText);
}

TEST(WriteReport, ExistingDirectoryAsPathFailsWithSystemMessage) {
  TempDir t;
  ::mkdir(t.file("taken").c_str(), 0755);
  // Caught by hand because the message matters too: it must name the step, the path and the
  // system's reason.
  try {
    writeReport(sampleReport(), t.file("taken"), 0644);
    FAIL() << "wrote onto a directory";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "open " + t.file("taken") + ": Is a directory");
  }
}

TEST(WriteReport, ParentThatIsAFileFails) {
  TempDir t;
  testing::writeFile(t.file("plain"), "x");
  EXPECT_THROW(writeReport(sampleReport(), t.file("plain/report.json"), 0644), Error);
}

TEST(Timestamp, FractionOnlyWhenNotAWholeSecond) {
  using namespace std::chrono;
  // Trailing zeros of the fraction are dropped, so 120 ms prints as .12, while a single nanosecond
  // needs all nine digits.
  sys_seconds base = sys_days{year{2026} / 3 / 9} + hours{7} + minutes{5} + seconds{1};
  struct Case {
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {base, "2026-03-09T07:05:01Z"},
      {base + milliseconds{120}, "2026-03-09T07:05:01.12Z"},
      {base + nanoseconds{1}, "2026-03-09T07:05:01.000000001Z"},
      {base + microseconds{999999}, "2026-03-09T07:05:01.999999Z"},
      {sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{59}, "1999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatISO(c.t), c.want);
}

TEST(Timestamp, NowIsUtcWithZ) {
  std::string now = nowISO();
  // 20 is the length of a time without a fraction, such as 2026-03-09T07:05:01Z; the T then sits
  // at index 10.
  ASSERT_GE(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.find('+'), std::string::npos);
}

}  // namespace
}  // namespace ferrowain
