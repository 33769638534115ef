// The manifest of an artifact directory: every file with its relative name,
// SHA-256 and size, the number of files, and one SHA-256 over the listing
// ("<name> <size> <sha>\n" per file, in depth-first walk order with the names
// of each directory in byte order), so two manifests compare by one value.
//
// The tree is only read. Links are not followed into directories; a link to a
// regular file is hashed through. Anything that is neither a directory nor a
// regular file (a pipe, socket or device, also behind a link) is refused: it
// is never opened, and no file is silently left out.
#pragma once

#include <string>

#include "common/json.h"

namespace ferrowain {

// {"dir", "file_count", "files" (records Name, SHA, Size sorted by Name),
// "manifest_sha256"}. Every error is "artifacts <dir>: <cause>".
Json artifactManifest(const std::string& dir);

}  // namespace ferrowain
