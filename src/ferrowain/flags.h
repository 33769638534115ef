// The flag set of one subcommand. Every flag takes a text value and defaults
// to the empty text. A flag is written "-name" or "--name", its value after
// "=" or as the next argument; parsing stops at the first argument that is not
// a flag or after a lone "--". A flag given twice keeps its last value.
//
// parse() ends the process itself on a parse error (message and flag listing
// on standard error, exit 2) or a help request -h/-help/--h/--help (listing,
// exit 0), before the subcommand does any work. After a clean parse it
// refuses words left over after the flags as a usage error (a flag after a
// stray word, or the rest of an unquoted DSN with spaces, would otherwise be
// dropped or reported missing), then checks the required flags (an Error
// with the set's message, exit 1 through main).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ferrowain {

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Defines a text flag with the empty text as default. Defining a name twice
  // is a programming error and aborts.
  void define(std::string name, std::string_view help);
  // Flags that must not be empty after parsing, and the message when one is.
  void require(std::vector<std::string> names, std::string_view message);
  void parse(const std::vector<std::string>& args);
  // The flag's value; name must have been defined.
  const std::string& get(const std::string& name) const;

  // What parse() would do, without ending the process: status 0 with empty
  // stderr text on success; otherwise the exit status (2, or 0 for a help
  // request, helpRequested then set) and the text for standard error. rest
  // holds the arguments left after the flags (a lone "--" not among them).
  struct Outcome {
    bool ok = true;
    bool helpRequested = false;
    int exitStatus = 0;
    std::string stderrText;
    std::vector<std::string> rest;
  };
  Outcome tryParse(const std::vector<std::string>& args);

  // What parse() writes to standard error (with status 2) for leftover
  // words: the first one named, then the listing.
  std::string leftoverText(const std::string& firstLeftover) const;

  // Ends the process as a parse error does: message, the listing, exit 2.
  // For a value the command itself finds malformed after parsing.
  [[noreturn]] void usageError(const std::string& message) const;

  // "Usage of <name>:" and two lines per flag in ascending order of name.
  std::string listing() const;

 private:
  struct Flag {
    std::string help;
    std::string value;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the listing wants
  std::vector<std::string> required_;
  std::string requiredMessage_;
};

// The value of a --jobs flag: 1 when empty, else a whole number from 1 to
// kMaxJobs. Any other value is a usage error, as for a flag the parser
// rejects: the message, the listing, exit 2.
inline constexpr int kMaxJobs = 64;
int parseJobs(const FlagSet& fs, const std::string& text);

}  // namespace ferrowain
