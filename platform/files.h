// Whole-file reads and durable writes: what differs between Windows and the emulation in making
// a written file survive a power loss.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace agent::platform {

// Matched (base::Is) by the error of ReadFile and RemoveFile for a file that does not exist.
extern const base::Error kErrFileNotExist;

// The whole content of the file.
base::Result<std::string> ReadFile(const std::string& path);

// Creates or truncates the file, gives it `mode` (the emulation; Windows keeps the folder's
// access rules), writes `data` and flushes it to the disk before returning.
base::Error WriteFileSynced(const std::string& path, std::string_view data, unsigned mode);

// Renames `from` over `to`, replacing it, and flushes the change of the folder to the disk. An
// error from the flush alone comes back as kErrFolderNotSynced: the rename itself happened.
extern const base::Error kErrFolderNotSynced;
base::Error RenameReplacing(const std::string& from, const std::string& to);

// Deletes the file.
base::Error RemoveFile(const std::string& path);

}  // namespace agent::platform
