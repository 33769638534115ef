/*
 * Builds the version text from the build's own constants and from calls that ask the loaded
 * SQLite, libpq and OpenSSL for their versions, and prints it for the command.
 */
#include "ferrowain/version.h"

#include <libpq-fe.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include "build_info.h"
#include "common/error.h"
#include "common/messages.h"
#include "ferrowain/flags.h"
#include "ferrowain/report.h"

namespace ferrowain {

std::string libpqVersionText(int number) {
  // From version 10 on the number is major * 10000 + minor; before, it had
  // three parts of two digits.
  if (number >= 100000) return cat(number / 10000, ".", number % 10000);
  // For 90624 this gives 90624 / 10000 = 9, 906 % 100 = 6 and 90624 % 100 = 24.
  return cat(number / 10000, ".", number / 100 % 100, ".", number % 100);
}

std::string versionText() {
  std::string commit = FERROWAIN_COMMIT;
  std::string head = msg::fill(msg::kVersionHead, FERROWAIN_VERSION);
  if (!commit.empty()) head += msg::fill(msg::kVersionCommit, commit);
  return cat(head, "\n",
             msg::fill(msg::kVersionLibraries, sqlite3_libversion(), libpqVersionText(PQlibVersion()),
                       OpenSSL_version(OPENSSL_VERSION_STRING)));
}

void cmdVersion(const std::vector<std::string>& args) {
  FlagSet fs("version");
  // Arguments are parsed before anything is written.
  fs.parse(args);
  writeStdout(versionText());
}

}  // namespace ferrowain
