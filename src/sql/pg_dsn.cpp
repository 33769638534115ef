#include "sql/pg_dsn.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <set>

#include "common/error.h"
#include "common/messages.h"

namespace ferrowain::sql {

namespace {

const std::set<std::string>& libpqKeywords() {
  static const std::set<std::string> keys = [] {
    std::set<std::string> out;
    PQconninfoOption* opts = PQconndefaults();
    for (PQconninfoOption* o = opts; o && o->keyword; ++o) out.insert(o->keyword);
    PQconninfoFree(opts);
    return out;
  }();
  return keys;
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool isUrl(const std::string& dsn) {
  return dsn.rfind("postgresql://", 0) == 0 || dsn.rfind("postgres://", 0) == 0;
}

// One key=value pair of the key=value form, with its place in the text.
struct Pair {
  std::size_t begin, end;
  std::string key;
};

// Tokenizes the key=value form the way libpq does (values bare with
// backslash escapes, or single-quoted). Errors name no part of the text.
std::vector<Pair> splitPairs(const std::string& s) {
  std::vector<Pair> out;
  std::size_t i = 0, n = s.size();
  while (true) {
    while (i < n && isSpace(s[i])) ++i;
    if (i >= n) break;
    Pair p{i, i, {}};
    while (i < n && s[i] != '=' && !isSpace(s[i])) p.key += s[i++];
    while (i < n && isSpace(s[i])) ++i;
    if (i >= n || s[i] != '=') throw Error(msg::fill(msg::kInvalidConnectionString, msg::kDsnMissingEquals.text));
    ++i;
    while (i < n && isSpace(s[i])) ++i;
    if (i < n && s[i] == '\'') {
      ++i;
      while (i < n && s[i] != '\'') i += (s[i] == '\\' && i + 1 < n) ? 2 : 1;
      if (i >= n) throw Error(msg::fill(msg::kInvalidConnectionString, msg::kDsnUnterminated.text));
      ++i;
    } else {
      while (i < n && !isSpace(s[i])) i += (s[i] == '\\' && i + 1 < n) ? 2 : 1;
    }
    p.end = i;
    out.push_back(std::move(p));
  }
  return out;
}

// The decoded value of one pair (after "=").
std::string pairValue(const std::string& s, const Pair& p) {
  std::size_t i = s.find('=', p.begin) + 1;
  while (i < p.end && isSpace(s[i])) ++i;
  bool quoted = i < p.end && s[i] == '\'';
  std::size_t stop = quoted ? p.end - 1 : p.end;
  if (quoted) ++i;
  std::string v;
  for (; i < stop; ++i) {
    if (s[i] == '\\' && i + 1 < stop) ++i;
    v += s[i];
  }
  return v;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a URL query item; an invalid escape is left as it is
// (libpq reports it when it parses the rest).
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The one key a connection string may carry that libpq does not know: the
// server's statement timeout. Any other unknown key is left for libpq to
// refuse, so a misspelt keyword is named instead of reaching the server.
bool isRuntimeKey(const std::string& key) { return key == "statement_timeout" && !isLibpqKeyword(key); }

std::string stripKeyValueRuntime(const std::string& dsn, PgConnectParams& out, std::set<std::string>& keys) {
  std::vector<Pair> pairs = splitPairs(dsn);
  std::string kept;
  std::size_t from = 0;
  for (const Pair& p : pairs) {
    keys.insert(p.key);
    if (!isRuntimeKey(p.key)) continue;
    out.runtime.emplace_back(p.key, pairValue(dsn, p));
    kept += dsn.substr(from, p.begin - from);
    from = p.end;
  }
  kept += dsn.substr(from);
  return kept;
}

std::string stripUrlRuntime(const std::string& dsn, PgConnectParams& out, std::set<std::string>& keys) {
  std::size_t q = dsn.find('?');
  if (q == std::string::npos) return dsn;
  std::string kept = dsn.substr(0, q);
  std::string query = dsn.substr(q + 1);
  std::string rest;
  std::size_t i = 0;
  while (i <= query.size()) {
    std::size_t amp = query.find('&', i);
    if (amp == std::string::npos) amp = query.size();
    std::string item = query.substr(i, amp - i);
    i = amp + 1;
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    std::string key = percentDecode(item.substr(0, eq));
    // An item without "=" names no key: it may be a pasted secret.
    if (eq != std::string::npos) keys.insert(key);
    if (eq == std::string::npos || !isRuntimeKey(key)) {
      rest += (rest.empty() ? "" : "&") + item;
      continue;
    }
    out.runtime.emplace_back(key, percentDecode(item.substr(eq + 1)));
  }
  return rest.empty() ? kept : kept + "?" + rest;
}

// Escapes a "-c" argument for libpq's options, whose words are separated by
// spaces and take backslash escapes.
std::string optionWord(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\\' || c == '\t') out += '\\';
    out += c;
  }
  return out;
}

// libpq's parse errors quote parts of the text (URL errors even the whole
// URL, password included). Replace every quoted fragment taken from the
// connection string, except keyword names and the string's own key names
// (so a misspelt keyword is shown), by an ellipsis.
std::string scrubParseError(std::string msg, const std::string& dsn, const std::set<std::string>& keys) {
  msg = oneLine(msg);
  std::string out;
  std::size_t i = 0;
  while (i < msg.size()) {
    std::size_t open = msg.find('"', i);
    if (open == std::string::npos) break;
    std::size_t close = msg.find('"', open + 1);
    if (close == std::string::npos) break;
    std::string inner = msg.substr(open + 1, close - open - 1);
    out += msg.substr(i, open - i);
    bool named = isLibpqKeyword(inner) || keys.count(inner) != 0;
    bool secretish = !inner.empty() && inner != "=" && !named && dsn.find(inner) != std::string::npos;
    out += secretish ? "\"…\"" : msg.substr(open, close - open + 1);
    i = close + 1;
  }
  out += msg.substr(i);
  return ferrowain::msg::fill(ferrowain::msg::kInvalidConnectionString, out);
}

// The names of the settings an options text gives with "-c name=value",
// "-cname=value" or "--name=value" (words split at unescaped blanks, as the
// server splits them), lower case with "-" read as "_", as the server does.
void optionSettings(const std::string& options, std::set<std::string>& out) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < options.size(); ++i) {
    char c = options[i];
    if (c == '\\' && i + 1 < options.size()) {
      words.back() += options[++i];
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!words.back().empty()) words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string item;
    if (words[i] == "-c" && i + 1 < words.size()) item = words[++i];
    else if (words[i].rfind("--", 0) == 0 || words[i].rfind("-c", 0) == 0) item = words[i].substr(2);
    else continue;
    std::string name = item.substr(0, item.find('='));
    for (char& ch : name) ch = ch == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!name.empty()) out.insert(name);
  }
}

// What every session of the tool runs without: a timeout of the server,
// the database or the environment would end an idle lock connection or
// cancel a long scan.
const char* const kToolTimeouts[] = {"statement_timeout", "idle_in_transaction_session_timeout", "idle_session_timeout"};

}  // namespace

bool isLibpqKeyword(const std::string& key) { return libpqKeywords().count(key) != 0; }

PgConnectParams pgConnectParams(const std::string& dsn) {
  PgConnectParams out;
  std::set<std::string> keys;
  out.conninfo = isUrl(dsn) ? stripUrlRuntime(dsn, out, keys) : stripKeyValueRuntime(dsn, out, keys);

  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(out.conninfo.c_str(), &err);
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> guard(parsed, PQconninfoFree);
  if (parsed == nullptr) {
    std::string msg = err ? err : ferrowain::msg::fill(ferrowain::msg::kOutOfMemory);
    PQfreemem(err);
    throw Error(scrubParseError(msg, dsn, keys));
  }
  std::string own;
  for (PQconninfoOption* o = parsed; o->keyword; ++o) {
    std::string_view key = o->keyword;
    if (o->val != nullptr) out.keys.emplace_back(key);
    if (key == "options" && o->val && *o->val) {
      own = o->val;
      out.ownOptions = true;
    }
  }
  out.options = own;
  optionSettings(own, out.settings);
  for (const auto& [k, v] : out.runtime) {
    out.settings.insert(k);
    if (!out.options.empty()) out.options += ' ';
    out.options += "-c ";
    out.options += optionWord(cat(k, "=", v));
  }
  return out;
}

PgSessionKeywords pgSessionKeywords(const PgConnectParams& p) {
  PgSessionKeywords k;
  auto add = [&](std::string key, std::string value) {
    k.keys.push_back(std::move(key));
    k.values.push_back(std::move(value));
  };
  add("dbname", p.conninfo);
  // libpq reads PGOPTIONS only when no options are given, so it is merged
  // here the way libpq would have used it. The server keeps the last of a
  // setting: PGOPTIONS, then the tool's timeouts (so that none holds from
  // the session's first statement on), then the string's own.
  std::string options;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program sets the environment
  const char* env = std::getenv("PGOPTIONS");
  if (!p.ownOptions && env != nullptr && *env != '\0') options = cat(env, " ");
  options += "-c statement_timeout=0 -c idle_in_transaction_session_timeout=0";
  if (!p.options.empty()) options += " " + p.options;
  add("options", options);
  for (const char* name : kToolTimeouts)
    if (!p.settings.count(name)) k.zeroAfterConnect.emplace_back(name);
  // Texts travel as UTF-8 whatever the database or PGCLIENTENCODING say.
  add("client_encoding", "UTF8");
  add("fallback_application_name", "ferrowain");
  for (const PgDefaultKeyword& d : kClientTcpTimeouts)
    if (std::find(p.keys.begin(), p.keys.end(), d.key) == p.keys.end()) add(d.key, d.value);
  return k;
}

}  // namespace ferrowain::sql
