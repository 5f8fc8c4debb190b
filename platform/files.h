// Whole-file reads and durable writes: what differs between Windows and the emulation in making
// a written file survive a power loss. Failures carry the Windows error number (syserror.h): a
// file that does not exist is IsFileNotFound.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "libs/base/clock.h"
#include "libs/base/error.h"

namespace agent::platform {

// The whole content of the file.
base::Result<std::string> ReadFile(const std::string& path);

// Creates or truncates the file, gives it `mode` (the emulation; Windows keeps the folder's
// access rules), writes `data` and flushes it to the disk before returning.
base::Error WriteFileSynced(const std::string& path, std::string_view data, unsigned mode);

// Renames `from` over `to`, replacing it, and flushes the change of the folder to the disk. An
// error from the flush alone comes back as kErrFolderNotSynced: the rename itself happened.
extern const base::Error kErrFolderNotSynced;
base::Error RenameReplacing(const std::string& from, const std::string& to);

// Puts the file `replacement` in the place of the existing file `target`, whose access rules the
// new content keeps: ReplaceFileW on Windows (the target's access list, attributes and creation
// time carry over); a rename on the emulation, where the replacement was written with the mode
// asked for. As with RenameReplacing, an error from the folder's flush alone comes back as
// kErrFolderNotSynced. On any other error `replacement` may still exist.
base::Error ReplaceExistingFile(const std::string& replacement, const std::string& target);

// Deletes the file.
base::Error RemoveFile(const std::string& path);

// The time the file was last written, at the file system's own resolution (std::filesystem gives
// whole seconds on Windows with MinGW, which misses a rewrite within the same second). Fails as
// "stat <path>: <cause>".
base::Result<base::TimePoint> ModificationTime(const std::string& path);

// Creates the folder and its missing parents, each with `mode` whatever the process's umask (the
// emulation; Windows keeps the access rules the folders inherit). An existing folder is left as
// it is.
base::Error MakeDirectories(const std::string& dir, unsigned mode);

// std::fopen(path, mode) with a handle that no process started later inherits (close-on-exec on
// the emulation, a non-inheritable handle on Windows).
base::Result<std::FILE*> OpenFileNotInherited(const std::string& path, const char* mode);

// Writes what the stream holds to the file and flushes the file to the disk (fsync on the
// emulation, _commit on Windows).
base::Error SyncFile(std::FILE* f, const std::string& path);

}  // namespace agent::platform
