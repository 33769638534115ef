#include "common/os_error.h"

#include <sys/stat.h>

#include <cstring>

namespace ferrowain {

Error osError(std::string_view op, const std::string& path, int err) {
  return Error(cat(op, " ", path, ": ", std::strerror(err)));
}

const char* specialFileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return nullptr;
}

}  // namespace ferrowain
