// The flag set of one subcommand. Every flag takes a text value and defaults
// to the empty text. A flag is written "-name" or "--name", its value after
// "=" or as the next argument; parsing stops at the first argument that is not
// a flag or after a lone "--". A flag given twice keeps its last value.
//
// parse() ends the process itself on a parse error (message and flag listing
// on standard error, exit 2) or a help request -h/-help/--h/--help (listing,
// exit 0), before the subcommand does any work.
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
  void define(std::string name, std::string help);
  void parse(const std::vector<std::string>& args);
  // The flag's value; name must have been defined.
  const std::string& get(const std::string& name) const;

  // What parse() would do, without ending the process: status 0 with empty
  // stderr text on success; otherwise the exit status (2, or 0 for a help
  // request, helpRequested then set) and the text for standard error.
  struct Outcome {
    bool ok = true;
    bool helpRequested = false;
    int exitStatus = 0;
    std::string stderrText;
  };
  Outcome tryParse(const std::vector<std::string>& args);

  // "Usage of <name>:" and two lines per flag in ascending order of name.
  std::string listing() const;

 private:
  struct Flag {
    std::string help;
    std::string value;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the listing wants
};

}  // namespace ferrowain
