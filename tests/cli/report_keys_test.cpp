// Every key a report holds is documented, in the README's section on that
// report and in the manual's, and the README's table of a report lists
// exactly the keys the report has at its top: reports of real runs (an
// inventory with artifacts, a migrate, a verify of a target changed in every
// way it looks for, a plan started and refused) are read key by key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/pg_fixture.h"
#include "support/process.h"
#include "support/sample_db.h"
#include "support/temp_dir.h"

namespace ferrowain {
namespace {

using testing::runFerrowain;

std::string sourceFile(const std::string& relative) {
  std::string here = __FILE__;
  std::ifstream in(here.substr(0, here.rfind("/tests/")) + "/" + relative);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text from the line `head` to the next line starting with one of `ends`.
std::string sectionOf(const std::string& text, const std::string& head, const std::vector<std::string>& ends) {
  std::size_t at = text.find("\n" + head + "\n");
  if (at == std::string::npos) return "";
  std::size_t end = std::string::npos;
  for (const std::string& e : ends) end = std::min(end, text.find("\n" + e, at + head.size() + 2));
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

struct Keys {
  std::set<std::string> all;  // at any depth
  std::set<std::string> top;  // of the report's own map
};

// The keys of an indented report. The members of maps whose keys are data
// (a table's name in table_counts, a key column in a difference's key) are
// not keys of the report.
Keys keysOf(const std::string& report) {
  Keys k;
  std::regex line(R"re(^( *)"([^"]+)": (.*)$)re");
  std::istringstream in(report);
  std::size_t skipBelow = std::string::npos;  // indentation of a data map being skipped
  for (std::string l; std::getline(in, l);) {
    std::size_t indent = l.find_first_not_of(' ');
    if (skipBelow != std::string::npos) {
      if (indent > skipBelow) continue;
      skipBelow = std::string::npos;
    }
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    std::string key = m[2];
    k.all.insert(key);
    if (m[1].length() == 2) k.top.insert(key);
    if ((key == "table_counts" || key == "key") && std::string(m[3]) == "{") skipBelow = indent;
  }
  return k;
}

// The names in backticks in the first cell of each row of the section's table.
std::set<std::string> tableKeys(const std::string& section) {
  std::set<std::string> keys;
  std::istringstream in(section);
  std::regex name("`([A-Za-z0-9_]+)`");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("| `", 0) != 0) continue;
    std::string cell = l.substr(1, l.find(" |", 1));
    for (std::sregex_iterator it(cell.begin(), cell.end(), name), end; it != end; ++it) keys.insert((*it)[1]);
  }
  return keys;
}

bool namesWord(const std::string& text, const std::string& word) {
  std::regex re("(^|[^A-Za-z0-9_])" + word + "([^A-Za-z0-9_]|$)");
  return std::regex_search(text, re);
}

void expectDocumented(const std::string& report, const std::string& name) {
  SCOPED_TRACE(name + " report");
  ASSERT_FALSE(report.empty());
  std::string readme = sectionOf(sourceFile("README.md"), "### The " + name + " report", {"## ", "### "});
  std::string manual = sectionOf(sourceFile("docs/ferrowain.1"), ".SS The " + name + " report", {".SS ", ".SH "});
  ASSERT_FALSE(readme.empty()) << "no README section";
  ASSERT_FALSE(manual.empty()) << "no manual section";
  Keys keys = keysOf(report);
  EXPECT_GT(keys.all.size(), 5u) << report;
  for (const std::string& key : keys.all) {
    EXPECT_NE(readme.find("`" + key + "`"), std::string::npos) << key << " not in the README";
    EXPECT_TRUE(namesWord(manual, key)) << key << " not in the manual";
  }
  EXPECT_EQ(tableKeys(readme), keys.top) << "the README's table against the report's top keys";
}

TEST(ReportKeys, TheInventoryReport) {
  testing::TempDir t;
  testing::buildSample(t.file("app.db"));
  std::filesystem::create_directories(t.file("artifacts/c1"));
  testing::writeFile(t.file("artifacts/c1/tides.csv"), "14:05,4.2\n");
  auto r = runFerrowain({"inventory", "--source", t.file("app.db"), "--artifacts", t.file("artifacts")});
  ASSERT_EQ(r.status, 0) << r.err;
  expectDocumented(r.out, "inventory");
}

TEST(ReportKeys, TheMigrateVerifyAndPlanReports) {
  if (testing::sandboxDsn().empty()) GTEST_SKIP() << "FERROWAIN_TEST_PG not set";
  testing::TempDir t;
  testing::buildSample(t.file("snap.db"));
  std::filesystem::create_directories(t.file("artifacts"));
  testing::writeFile(t.file("artifacts/a.txt"), "a\n");
  testing::ScratchDatabase target;
  auto migrated = runFerrowain({"migrate", "--source", t.file("snap.db"), "--target", target.dsn(), "--migration-id",
                                "keys", "--artifacts", t.file("artifacts")});
  ASSERT_EQ(migrated.status, 0) << migrated.err;
  expectDocumented(migrated.out, "migrate");

  auto planned = runFerrowain({"plan", "--source", t.file("snap.db"), "--target", target.dsn(), "--migration-id",
                               "keys", "--out", t.file("plan.json")});
  ASSERT_EQ(planned.status, 0) << planned.err;
  expectDocumented(testing::readFile(t.file("plan.json")), "plan");
  auto refused = runFerrowain({"plan", "--source", t.file("snap.db"), "--target", target.dsn(), "--migration-id",
                               "other", "--out", t.file("refused.json")});
  ASSERT_EQ(refused.status, 1) << refused.err;
  expectDocumented(testing::readFile(t.file("refused.json")), "plan");

  // Every kind of difference verify names: a changed value, a row missing,
  // a table it cannot compare, a table only the target has, sequences
  // behind their columns.
  target.exec("UPDATE users SET name = 'changed' WHERE owner = (SELECT min(owner) FROM users)");
  target.exec("DELETE FROM todos WHERE ctid = (SELECT min(ctid) FROM todos)");
  target.exec("ALTER TABLE settings_snapshots DROP COLUMN created_at");
  target.exec("CREATE TABLE leftover (n int); INSERT INTO leftover VALUES (1)");
  target.exec("DO $$ DECLARE r record; BEGIN FOR r IN SELECT c.relname AS t, a.attname AS c FROM pg_attribute a "
              "JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
              "WHERE n.nspname = 'public' AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped "
              "AND pg_get_serial_sequence(quote_ident(c.relname), a.attname) IS NOT NULL LOOP "
              "EXECUTE format('SELECT setval(pg_get_serial_sequence(%L, %L), 1)', quote_ident(r.t), r.c); "
              "END LOOP; END $$");
  auto verified = runFerrowain({"verify", "--source", t.file("snap.db"), "--target", target.dsn()});
  ASSERT_EQ(verified.status, 1) << verified.err;
  for (const char* part : {"\"values_differ\"", "\"missing_in_target\"", "\"error\"", "\"leftover\"", "\"next_value\"",
                           "\"columns\""})
    EXPECT_NE(verified.out.find(part), std::string::npos) << part;
  expectDocumented(verified.out, "verify");
}

}  // namespace
}  // namespace ferrowain
