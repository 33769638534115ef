// Writes a command's report as indented JSON (keys of maps in byte order)
// followed by one newline: to standard output when outPath is empty,
// otherwise to outPath after creating its missing parent directories. A
// report names rows of the database it describes (keys of differing rows,
// user ids), so it is no wider than that database: a new report gets
// `mode`, the database's permission bits (reportModeFor), and its new
// directories the matching directory bits, both before the umask; a report
// replaced keeps its own mode. A file at outPath, or a link there, is replaced whole by a
// new file synced before the rename, so a failure leaves the earlier report
// as it was; a device or pipe (/dev/stdout among them) is written into.
// Errors carry the operating system's message; on a file error nothing
// reaches standard output.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

namespace ferrowain {

void writeReport(const Json& report, const std::string& outPath, unsigned mode);
// The permission bits of the database at source (0600 when it cannot be read).
unsigned reportModeFor(const std::string& source);

// Checks, before a run writes anything, that writeReport could put a report
// at outPath: not a directory, its directory there (or creatable) and
// writable, with room for a report. Nothing is left behind; a device or a
// pipe is taken as it is. Throws "报告输出位置不可用…：" and the system's message.
void checkReportPlace(const std::string& outPath);

// Refuses an output path that is the source file or one of its journals, by
// any name (a link, a hard link, another spelling): "报告输出不得与源同文件".
// Writing the report there would destroy the database it describes.
void refuseReportOverSource(const std::string& outPath, const std::string& source);

// Writes text to standard output and flushes it; a failed write is an Error.
void writeStdout(std::string_view text);

}  // namespace ferrowain
