#include "ferrowain/flags.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/error.h"
#include "common/messages.h"
#include "common/printable.h"

namespace ferrowain {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::define(std::string name, std::string_view help) {
  if (flags_.count(name) != 0) {
    std::fputs(cat(msg::fill(msg::kFlagRedefined, name_, name), "\n").c_str(), stderr);
    std::abort();
  }
  flags_.emplace(std::move(name), Flag{std::string(help), ""});
}

void FlagSet::require(std::vector<std::string> names, std::string_view message) {
  for (const std::string& n : names) (void)get(n);  // aborts on a name never defined
  required_ = std::move(names);
  requiredMessage_ = message;
}

const std::string& FlagSet::get(const std::string& name) const {
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    std::fputs(cat(msg::fill(msg::kFlagNeverDefined, name_, name), "\n").c_str(), stderr);
    std::abort();
  }
  return it->second.value;
}

std::string FlagSet::listing() const {
  std::string out = msg::fill(msg::kListingHead, name_);
  for (const auto& [name, flag] : flags_) {
    out += msg::fill(msg::kListingFlag, name);
    // A help text of several lines keeps its indentation on every line.
    for (char c : flag.help) {
      if (c == '\n') {
        out += msg::kListingHelpBreak.text;
      } else {
        out += c;
      }
    }
    out += "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::tryParse(const std::vector<std::string>& args) {
  auto fail = [this](const std::string& message) {
    Outcome o;
    o.ok = false;
    o.exitStatus = 2;
    // The message quotes what was typed, which may hold control bytes.
    o.stderrText = printable(message) + "\n" + listing();
    return o;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag: parsing stops here
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {        // a lone "--" ends the flags (and is consumed)
      ++i;
      break;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(msg::fill(msg::kBadFlagSyntax, arg));
    ++i;
    bool hasValue = false;
    std::string_view value;
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        Outcome o;
        o.ok = false;
        o.helpRequested = true;
        o.exitStatus = 0;
        o.stderrText = listing();
        return o;
      }
      return fail(msg::fill(msg::kFlagNotDefined, name));
    }
    if (!hasValue) {
      // The next argument is the value even when it starts with a dash.
      if (i >= args.size()) return fail(msg::fill(msg::kFlagNeedsArgument, name));
      value = args[i++];
    }
    it->second.value.assign(value);
  }
  Outcome o;
  o.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return o;
}

std::string FlagSet::leftoverText(const std::string& firstLeftover) const {
  return cat(msg::fill(msg::kLeftoverWord, quoteText(firstLeftover)), "\n", listing());
}

namespace {

[[noreturn]] void endWith(const std::string& text, int status) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(status);  // NOLINT(concurrency-mt-unsafe): flags are parsed before any worker starts
}

}  // namespace

void FlagSet::parse(const std::vector<std::string>& args) {
  Outcome o = tryParse(args);
  if (!o.ok) endWith(o.stderrText, o.exitStatus);
  // Leftover words come first: parsing stopped at the first of them, so a
  // flag after it looks missing when it was given (an unquoted DSN with
  // spaces), and the missing-flag line would send the operator the wrong way.
  if (!o.rest.empty()) endWith(leftoverText(o.rest.front()), 2);
  for (const std::string& n : required_)
    if (get(n).empty()) throw Error(requiredMessage_);
}

void FlagSet::usageError(const std::string& message) const { endWith(cat(message, "\n", listing()), 2); }

int parseJobs(const FlagSet& fs, const std::string& text) {
  if (text.empty()) return 1;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || n > kMaxJobs) fs.usageError(msg::fill(msg::kJobsInvalid, quoteText(text), kMaxJobs));
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > kMaxJobs) fs.usageError(msg::fill(msg::kJobsInvalid, quoteText(text), kMaxJobs));
  return n;
}

}  // namespace ferrowain
