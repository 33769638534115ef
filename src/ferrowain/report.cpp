#include "ferrowain/report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/error.h"
#include "common/fs.h"
#include "source/source_file.h"

namespace ferrowain {

void writeStdout(std::string_view text) {
  // A report that did not reach its reader is a failure, not a success
  // (a full disk behind a redirection, a closed pipe).
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    throw Error(cat("write /dev/stdout: ", std::strerror(errno)));
}

void refuseReportOverSource(const std::string& outPath, const std::string& source) {
  if (!outPath.empty() && namesSourceOrCompanion(outPath, source)) throw Error("报告输出不得与源同文件");
}

void writeReport(const Json& report, const std::string& outPath) {
  std::string text = toIndentedJson(report);
  text += '\n';
  if (outPath.empty()) {
    writeStdout(text);
    return;
  }
  makeDirs(dirName(outPath), 0755);
  // A report file this run created but could not finish (a full disk) is
  // removed, so no partial report stays under the report's name. Anything
  // that was at the path before (a device, an older report) is left.
  struct stat st {};
  bool existed = ::lstat(outPath.c_str(), &st) == 0;
  try {
    writeWholeFile(outPath, text, 0644);
  } catch (...) {
    if (!existed) ::unlink(outPath.c_str());
    throw;
  }
}

}  // namespace ferrowain
