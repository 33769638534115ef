// The errors of the operating system's calls, in one form: "<op> <path>: <message>".
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ferrowain {

// op is the call's short name ("open", "read", "stat", "remove"); err the errno it left.
Error osError(std::string_view op, const std::string& path, int err = errno);

// "named pipe", "socket", "character device" or "block device" for those
// kinds of file; nullptr for a regular file, a directory or a link.
const char* specialFileKind(mode_t mode);

}  // namespace ferrowain
