// The catalogue of messages (src/common/messages.h) and the two places that
// document it agree: every message has an entry in README.md's table of
// messages and in the manual's DIAGNOSTICS, and the README's table lists no
// message the program cannot print. A message added to the catalogue fails
// here until it is documented, and a Chinese text written anywhere else in
// src/ fails here until it moves into the catalogue.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/messages.h"

namespace {

std::string sourceRoot() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/tests/"));
}

std::string fileText(const std::string& relative) {
  std::ifstream in(sourceRoot() + "/" + relative);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Entry {
  std::string kind;  // "Message" or "Label"
  std::string name;
  std::string text;
};

// The text of a C++ string literal's body.
std::string unescape(const std::string& body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
      continue;
    }
    char c = body[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

// A source file without its comments and preprocessor lines; string and
// character literals kept as they are.
std::string withoutComments(const std::string& src) {
  std::string out;
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '"') {
      std::size_t j = i + 1;
      while (j < src.size() && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
      out.append(src, i, j + 1 - i);
      i = j;
    } else if (src[i] == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(src[i - 1])))) {
      std::size_t j = i + 1;  // a character literal ('"' among them), not a digit separator
      while (j < src.size() && src[j] != '\'') j += src[j] == '\\' ? 2 : 1;
      out.append(src, i, j + 1 - i);
      i = j;
    } else if (src.compare(i, 2, "//") == 0 || (src[i] == '#' && (i == 0 || src[i - 1] == '\n'))) {
      while (i < src.size() && src[i] != '\n') ++i;
      out += '\n';
    } else {
      out += src[i];
    }
  }
  return out;
}

std::size_t literalCount(const std::string& code) {
  static const std::regex literal(R"re("(?:[^"\\]|\\.)*")re");
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(code.begin(), code.end(), literal), std::sregex_iterator()));
}

std::vector<Entry> catalogue() {
  std::string code = withoutComments(fileText("src/common/messages.h"));
  static const std::regex def(R"re(inline constexpr (Message|Label) (k\w+)\{\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\};)re");
  static const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
  std::vector<Entry> entries;
  std::size_t literals = 0;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), def); it != std::sregex_iterator(); ++it) {
    Entry e{(*it)[1], (*it)[2], ""};
    std::string parts = (*it)[3];
    for (auto l = std::sregex_iterator(parts.begin(), parts.end(), literal); l != std::sregex_iterator(); ++l) {
      e.text += unescape((*l)[1]);
      ++literals;
    }
    entries.push_back(e);
  }
  // A text written in any other form would escape the checks below.
  EXPECT_EQ(literals, literalCount(code)) << "a string literal of messages.h is not in a Message or Label definition";
  return entries;
}

std::vector<Entry> messages() {
  std::vector<Entry> out;
  for (const Entry& e : catalogue())
    if (e.kind == "Message") out.push_back(e);
  return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// One mark for a part of a text, however it is written: "%s" and "%d" in the
// catalogue; also "…" (a cut digest, or a part not spelt out) and a quoted
// "%s" (a part shown quoted) in the documents.
const std::string kPart = "\x01";

std::string normalised(std::string s) {
  s = replaceAll(s, "\"%s\"", kPart);
  s = replaceAll(s, "%s", kPart);
  s = replaceAll(s, "%d", kPart);
  return replaceAll(s, "…", kPart);
}

// The text of a document from a heading line up to the next heading of the
// same level or above.
std::string section(const std::string& doc, const std::string& heading, const std::vector<std::string>& ends) {
  std::size_t at = doc.find(heading);
  if (at == std::string::npos) return "";
  std::size_t end = std::string::npos;
  for (const std::string& e : ends) end = std::min(end, doc.find(e, at + heading.size()));
  return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string readmeMessages() { return section(fileText("README.md"), "\n### Messages\n", {"\n## ", "\n### "}); }

// The backticked spans of a Markdown text, with a table's "\|" unescaped.
std::vector<std::string> codeSpans(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find('`'); at != std::string::npos;) {
    std::size_t end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    out.push_back(replaceAll(text.substr(at + 1, end - at - 1), "\\|", "|"));
    at = text.find('`', end + 1);
  }
  return out;
}

// The first cell of each row of the section's table, header and rule left out.
std::vector<std::string> firstCells(const std::string& text) {
  std::vector<std::string> cells;
  std::istringstream in(text);
  bool header = true;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| ", 0) != 0) continue;
    if (header || line.rfind("|---", 0) == 0) {
      header = false;
      continue;
    }
    std::size_t end = 1;
    while (end < line.size() && !(line[end] == '|' && line[end - 1] != '\\')) ++end;
    cells.push_back(line.substr(1, end - 1));
  }
  return cells;
}

// The manual's DIAGNOSTICS as plain text.
std::string manualDiagnostics() {
  std::string s = section(fileText("docs/ferrowain.1"), "\n.SH DIAGNOSTICS\n", {"\n.SH "});
  s = replaceAll(s, "\\-", "-");
  s = replaceAll(s, "\\(dq", "\"");
  return replaceAll(s, "\\e", "\\");
}

// True when text is a sequence of the catalogue's messages and parts given
// from elsewhere (a cause, a name), with at least one message.
bool composedOfMessages(const std::string& text, const std::vector<std::string>& known) {
  // reach[i]: 0 not reachable, 1 reachable with parts only, 2 with a message.
  std::vector<int> reach(text.size() + 1, 0);
  reach[0] = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (reach[i] == 0) continue;
    if (text.compare(i, kPart.size(), kPart) == 0)
      reach[i + kPart.size()] = std::max(reach[i + kPart.size()], reach[i]);
    for (const std::string& m : known)
      if (!m.empty() && text.compare(i, m.size(), m) == 0) reach[i + m.size()] = 2;
  }
  return reach[text.size()] == 2;
}

TEST(Messages, TheCatalogueIsReadWhole) {
  std::vector<Entry> all = catalogue();
  EXPECT_GT(messages().size(), 60u);
  EXPECT_GT(all.size(), messages().size());
  for (const Entry& e : all) EXPECT_FALSE(e.text.empty()) << e.name;
}

TEST(Messages, EveryMessageIsInTheReadmeTable) {
  std::string text = readmeMessages();
  ASSERT_FALSE(text.empty()) << "README.md has no section ### Messages";
  std::vector<std::string> codes;
  for (const std::string& c : codeSpans(text)) codes.push_back(normalised(c));
  for (const Entry& e : messages()) {
    std::string want = normalised(e.text);
    bool found = false;
    for (const std::string& c : codes) found = found || c.find(want) != std::string::npos;
    EXPECT_TRUE(found) << e.name << " (" << e.text << ") has no entry in README.md's table of messages";
  }
}

TEST(Messages, EveryMessageIsInTheManual) {
  std::string text = normalised(manualDiagnostics());
  ASSERT_FALSE(text.empty()) << "docs/ferrowain.1 has no DIAGNOSTICS";
  for (const Entry& e : messages())
    EXPECT_NE(text.find(normalised(e.text)), std::string::npos)
        << e.name << " (" << e.text << ") is not in the manual's DIAGNOSTICS";
}

TEST(Messages, TheReadmeTableListsOnlyMessagesOfTheCatalogue) {
  std::vector<std::string> known;
  for (const Entry& e : messages()) known.push_back(normalised(e.text));
  std::vector<std::string> cells = firstCells(readmeMessages());
  ASSERT_GT(cells.size(), 30u);
  for (const std::string& cell : cells) {
    // The operating system's messages are a family: the call's name, the
    // path, the system's cause.
    bool osFamily = cell.find("the file system's messages") != std::string::npos;
    for (const std::string& code : codeSpans(cell)) {
      if (osFamily && std::regex_match(code, std::regex("[a-z]+"))) continue;
      EXPECT_TRUE(composedOfMessages(normalised(code), known))
          << "`" << code << "` in README.md's table is no message of src/common/messages.h";
    }
  }
}

// True when a text holds a CJK ideograph (U+4E00 to U+9FFF, three bytes in
// UTF-8 from E4 B8 80 to E9 BF BF).
bool holdsChinese(const std::string& s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xE4 && b <= 0xE9 && (b > 0xE4 || static_cast<unsigned char>(s[i + 1]) >= 0xB8)) return true;
  }
  return false;
}

// Every operator text is written in the catalogue; the Chinese ones are easy
// to find anywhere else. SQL texts (the schema's defaults) may hold them.
TEST(Messages, NoOtherSourceFileWritesAChineseText) {
  namespace fs = std::filesystem;
  static const std::regex literal(R"re("(?:[^"\\]|\\.)*")re");
  std::size_t files = 0;
  for (const auto& f : fs::recursive_directory_iterator(sourceRoot() + "/src")) {
    std::string path = f.path().string();
    std::string relative = path.substr(sourceRoot().size() + 1);
    bool code = f.path().extension() == ".cpp" || f.path().extension() == ".h";
    if (!code || relative == "src/common/messages.h" || relative.rfind("src/store/schema/", 0) == 0) continue;
    ++files;
    std::string text = withoutComments(fileText(relative));
    for (auto it = std::sregex_iterator(text.begin(), text.end(), literal); it != std::sregex_iterator(); ++it)
      EXPECT_FALSE(holdsChinese(it->str())) << relative << ": " << it->str() << " belongs in src/common/messages.h";
  }
  EXPECT_GT(files, 50u);
}

// The statements of a source text that build a new Error from another
// exception's message, dropping its code, or rewrap one by hand instead of
// through rewrapped(), which keeps it.
std::vector<std::string> rewrapsDroppingCode(const std::string& text) {
  static const std::regex made(R"re((^|[^\w])Error\s*\()re");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), made); it != std::sregex_iterator(); ++it) {
    std::size_t from = static_cast<std::size_t>(it->position()) + it->length(1);
    std::string statement = text.substr(from, text.find(';', from) - from);
    if (statement.find("what()") != std::string::npos) found.push_back(statement);
  }
  for (std::size_t at = text.find("withMessage("); at != std::string::npos; at = text.find("withMessage(", at + 1))
    found.push_back(text.substr(at, text.find(';', at) - at));
  return found;
}

// A layer that adds context keeps the cause's code: a cause is decided by it.
TEST(Messages, NoRewrapDropsTheCausesCode) {
  namespace fs = std::filesystem;
  std::size_t files = 0;
  for (const auto& f : fs::recursive_directory_iterator(sourceRoot() + "/src")) {
    std::string path = f.path().string();
    std::string relative = path.substr(sourceRoot().size() + 1);
    bool code = f.path().extension() == ".cpp" || f.path().extension() == ".h";
    if (!code || relative == "src/common/error.h") continue;
    ++files;
    for (const std::string& s : rewrapsDroppingCode(withoutComments(fileText(relative))))
      ADD_FAILURE() << relative << ": " << s << " (rewrap through rewrapped(cause, message))";
  }
  EXPECT_GT(files, 50u);
  // The check sees the forms it is for, and passes the helper.
  EXPECT_EQ(rewrapsDroppingCode("throw Error(cat(prefix, e.what()));").size(), 1u);
  EXPECT_EQ(rewrapsDroppingCode("throw ferrowain::Error(\n  msg::fill(k, e.what()));").size(), 1u);
  EXPECT_EQ(rewrapsDroppingCode("throw e.withMessage(text);").size(), 1u);
  EXPECT_TRUE(rewrapsDroppingCode("throw rewrapped(e, cat(prefix, e.what())); throw Error(msg::fill(k));").empty());
  EXPECT_TRUE(rewrapsDroppingCode("return Error::postgres(m, code); out.error = e.what();").empty());
}

// A part goes in as it is, even when it holds "%s" or "%d" itself.
TEST(Messages, FillPutsEachPartInAsItIs) {
  static constexpr ferrowain::msg::Message twoParts{"%s:%d"};
  EXPECT_EQ(ferrowain::msg::fill(twoParts, "%s%d", 7), "%s%d:7");
  EXPECT_EQ(ferrowain::msg::fill(twoParts, "", -1), ":-1");
  EXPECT_EQ(ferrowain::msg::fill(ferrowain::msg::kSnapshotCountMismatch, "t", int64_t{9007199254740993}, 0u),
            "快照计数不符：t 源=9007199254740993 快照=0");
  EXPECT_EQ(ferrowain::msg::fill(ferrowain::msg::kUsage), ferrowain::msg::kUsage.text);
}

// The checks above would pass on texts they failed to read.
TEST(Messages, TheChecksSeeWhatIsMissing) {
  std::vector<std::string> known = {normalised("table %s: "), normalised("insert: ")};
  EXPECT_TRUE(composedOfMessages(normalised("table %s: insert: %s"), known));
  EXPECT_FALSE(composedOfMessages(normalised("table %s: copy: %s"), known));
  EXPECT_FALSE(composedOfMessages(normalised("%s"), known));
  EXPECT_EQ(firstCells("| message | meaning |\n|---|---|\n| `a \\| b` (x) | y |\n"),
            std::vector<std::string>{" `a \\| b` (x) "});
  EXPECT_EQ(codeSpans(" `a \\| b` (x) "), std::vector<std::string>{"a | b"});
}

}  // namespace
