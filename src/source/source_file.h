// Questions about the source's path, asked before SQLite opens it or before
// anything is written beside it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace ferrowain {

// The status of a source path (links followed), refused as sourceFileMode
// refuses it.
struct stat sourceStat(const std::string& path);

// The file-type and permission bits of a source path, links followed.
// "source <path>: stat <path>: <os message>" when there is no status;
// "source <path>: not a regular file (<kind>)" for a pipe, socket or device:
// SQLite would take a device for an empty database and read a pipe's data,
// and hashing either never ends. A directory passes (SQLite refuses it).
mode_t sourceFileMode(const std::string& path);

// Whether path names the source file or one of the files SQLite keeps beside
// it (-journal, -wal, -shm), which hold committed data and which SQLite
// deletes on its own: by inode where they exist, else by name after
// resolving links. False when the source cannot be resolved.
bool namesSourceOrCompanion(const std::string& path, const std::string& source);

}  // namespace ferrowain
