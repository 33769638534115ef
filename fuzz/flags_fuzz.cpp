// Fuzzes the flag parser through FlagSet::tryParse, the entry point that
// FlagSet::parse itself uses before it ends the process.
//
// Input: one byte choosing the flag names, then the arguments separated by
// NUL bytes. The outcome is compared with a model written from the parsing
// rules, and two metamorphic properties must hold: what follows the point
// where parsing stopped is never examined, and "-name=v" means the same as
// "--name", "v".
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/printable.h"
#include "ferrowain/flags.h"
#include "json_check.h"

using ferrowain::FlagSet;
using fuzzcheck::fail;

namespace {

struct Defined {
  std::string setName;
  std::vector<std::pair<std::string, std::string>> flags;  // name, help
};

Defined flagsFor(uint8_t selector, const std::vector<std::string>& args) {
  static const std::vector<std::pair<std::string, std::string>> pool = {
      {"source", "SQLite 库路径（活跃库或冻结快照）"},
      {"out", "报告输出 JSON 路径（缺省打印到 stdout）"},
      {"artifacts", "工件对象目录（可选；盘点文件清单与哈希）"},
      {"migration-id", "迁移标识"},
      {"target", "目标库\n第二行"},
      {"h", "a flag named h takes the help word away"},
      {"help", "so does one named help"},
      {"x", ""},
  };
  Defined d;
  d.setName = (selector & 0x80) ? "migrate" : "inventory";
  for (std::size_t i = 0; i < pool.size(); ++i)
    if (selector & (1u << i % 7)) d.flags.push_back(pool[i]);
  // Sometimes a flag named by the input itself, whatever its bytes.
  if ((selector & 0x40) && !args.empty() && !args[0].empty()) {
    bool taken = false;
    for (const auto& f : d.flags) taken = taken || f.first == args[0];
    if (!taken) d.flags.emplace_back(args[0], "from the input");
  }
  return d;
}

FlagSet makeSet(const Defined& d) {
  FlagSet fs(d.setName);
  for (const auto& [name, help] : d.flags) fs.define(name, help);
  return fs;
}

// What the rules say the parse of args gives.
struct Expected {
  enum class End { Ok, Help, Error } end = End::Ok;
  std::string message;                    // first line of an error
  std::map<std::string, std::string> values;
  std::size_t examined = 0;               // arguments looked at, the stop word included
  bool final = false;                     // more arguments could not change the outcome
  std::vector<std::size_t> inlineValues;  // positions of defined flags written "-name=value"
};

Expected model(const Defined& d, const std::vector<std::string>& args) {
  Expected e;
  auto defined = [&](const std::string& n) {
    for (const auto& f : d.flags)
      if (f.first == n) return true;
    return false;
  };
  for (const auto& f : d.flags) e.values[f.first] = "";
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    e.examined = i + 1;
    bool flagLike = a.size() >= 2 && a[0] == '-';
    e.final = true;
    if (!flagLike) return e;
    if (a == "--") return e;
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      e.end = Expected::End::Error;
      e.message = "bad flag syntax: " + a;
      return e;
    }
    ++i;
    std::optional<std::string> value;
    std::string name = body;
    std::size_t eq = body.find('=');
    if (eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (!defined(name)) {
      e.end = (name == "h" || name == "help") ? Expected::End::Help : Expected::End::Error;
      if (e.end == Expected::End::Error) e.message = "flag provided but not defined: -" + name;
      return e;
    }
    if (value) e.inlineValues.push_back(i - 1);
    if (!value) {
      if (i == args.size()) {
        e.final = false;  // a further argument would be the value
        e.end = Expected::End::Error;
        e.message = "flag needs an argument: -" + name;
        return e;
      }
      e.examined = i + 1;
      value = args[i++];
    }
    e.values[name] = *value;
    e.final = false;
  }
  return e;
}

// The listing from its rules: "Usage of <set>:" and per flag, in ascending
// byte order of name, "  -name string" and the help after "    \t", every
// further help line indented the same way.
std::string expectedListing(const Defined& d) {
  std::map<std::string, std::string> sorted(d.flags.begin(), d.flags.end());
  std::string out = "Usage of " + d.setName + ":\n";
  for (const auto& [name, help] : sorted) {
    out += "  -" + name + " string\n    \t";
    for (char c : help) out += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    out += "\n";
  }
  return out;
}

void check(const Defined& d, const std::vector<std::string>& args, const std::string& label) {
  FlagSet fs = makeSet(d);
  FlagSet::Outcome o = fs.tryParse(args);
  Expected e = model(d, args);
  std::string listing = expectedListing(d);
  if (fs.listing() != listing) fail(label + ": listing", fs.listing());
  switch (e.end) {
    case Expected::End::Ok:
      if (!o.ok || o.helpRequested || o.exitStatus != 0 || !o.stderrText.empty())
        fail(label + ": accepted arguments reported as a failure", o.stderrText);
      for (const auto& [name, value] : e.values)
        if (fs.get(name) != value) fail(label + ": value of -" + name, fs.get(name));
      break;
    case Expected::End::Help:
      if (o.ok || !o.helpRequested || o.exitStatus != 0 || o.stderrText != listing)
        fail(label + ": help request", o.stderrText);
      break;
    case Expected::End::Error:
      // The parser shows what was typed with its control bytes escaped.
      if (o.ok || o.helpRequested || o.exitStatus != 2 ||
          o.stderrText != ferrowain::printable(e.message) + "\n" + listing)
        fail(label + ": parse error, expected " + e.message, o.stderrText);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  uint8_t selector = data[0];
  std::vector<std::string> args;
  std::string cur;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
    if (args.size() > 64) break;
  }
  if (size > 1) args.push_back(cur);

  Defined d = flagsFor(selector, args);
  check(d, args, "as given");

  // Parsing twice gives the same outcome (no state kept between parses).
  {
    FlagSet fs = makeSet(d);
    FlagSet::Outcome a = fs.tryParse(args);
    FlagSet::Outcome b = makeSet(d).tryParse(args);
    if (a.ok != b.ok || a.exitStatus != b.exitStatus || a.stderrText != b.stderrText)
      fail("two parses of the same arguments differ");
  }

  // Anything after the arguments that were examined changes nothing.
  Expected e = model(d, args);
  if (e.final) {
    std::vector<std::string> longer(args.begin(), args.begin() + static_cast<long>(e.examined));
    for (const char* junk : {"--undefined-flag", "-h", "---", "--source"}) longer.push_back(junk);
    FlagSet a = makeSet(d), b = makeSet(d);
    FlagSet::Outcome oa = a.tryParse(args), ob = b.tryParse(longer);
    if (oa.ok != ob.ok || oa.exitStatus != ob.exitStatus || oa.stderrText != ob.stderrText)
      fail("arguments after the stop were examined");
    if (oa.ok)
      for (const auto& f : d.flags)
        if (a.get(f.first) != b.get(f.first)) fail("a value changed by arguments after the stop");
  }

  // "-name=value" and "--name value" are the same (for a value of any bytes).
  if (!e.inlineValues.empty()) {
    std::size_t at = e.inlineValues.front();
    const std::string& a = args[at];
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    std::size_t eq = a.find('=', dashes);
    std::vector<std::string> split(args.begin(), args.begin() + static_cast<long>(at));
    split.push_back("--" + a.substr(dashes, eq - dashes));
    split.push_back(a.substr(eq + 1));
    split.insert(split.end(), args.begin() + static_cast<long>(at) + 1, args.end());
    Expected m = model(d, split);
    if (m.end == Expected::End::Ok && e.end == Expected::End::Ok && m.values != e.values)
      fail("-name=value and --name value differ");
    check(d, split, "split");
  }
  return 0;
}
