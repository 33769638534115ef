#include "common/os_error.h"

#include <sys/stat.h>

#include <cstring>
#include <system_error>

#include "common/messages.h"

namespace ferrowain {

Error osError(std::string_view op, const std::string& path, int err) {
  // The same text as strerror, without its shared buffer: workers report too.
  return Error(cat(op, " ", path, ": ", std::generic_category().message(err)));
}

const char* specialFileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return msg::kKindNamedPipe.text.data();
  if (S_ISSOCK(mode)) return msg::kKindSocket.text.data();
  if (S_ISCHR(mode)) return msg::kKindCharDevice.text.data();
  if (S_ISBLK(mode)) return msg::kKindBlockDevice.text.data();
  return nullptr;
}

}  // namespace ferrowain
