#include "ferrowain/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/error.h"
#include "common/fs.h"

namespace ferrowain {

void writeStdout(std::string_view text) {
  // A report that did not reach its reader is a failure, not a success
  // (a full disk behind a redirection, a closed pipe).
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    throw Error(cat("write /dev/stdout: ", std::strerror(errno)));
}

void writeReport(const Json& report, const std::string& outPath) {
  std::string text = toIndentedJson(report);
  text += '\n';
  if (outPath.empty()) {
    writeStdout(text);
    return;
  }
  makeDirs(dirName(outPath), 0755);
  writeWholeFile(outPath, text, 0644);
}

}  // namespace ferrowain
