#include "ferrowain/version.h"

#include <libpq-fe.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include "build_info.h"
#include "common/error.h"
#include "ferrowain/flags.h"
#include "ferrowain/report.h"

namespace ferrowain {

std::string libpqVersionText(int number) {
  // From version 10 on the number is major * 10000 + minor; before, it had
  // three parts of two digits.
  if (number >= 100000) return cat(number / 10000, ".", number % 10000);
  return cat(number / 10000, ".", number / 100 % 100, ".", number % 100);
}

std::string versionText() {
  std::string commit = FERROWAIN_COMMIT;
  std::string head = cat("ferrowain ", FERROWAIN_VERSION);
  if (!commit.empty()) head += cat(" (commit ", commit, ")");
  return cat(head, "\n", "SQLite ", sqlite3_libversion(), "\n", "libpq ", libpqVersionText(PQlibVersion()), "\n",
             "OpenSSL ", OpenSSL_version(OPENSSL_VERSION_STRING), "\n");
}

void cmdVersion(const std::vector<std::string>& args) {
  FlagSet fs("version");
  fs.parse(args);
  writeStdout(versionText());
}

}  // namespace ferrowain
