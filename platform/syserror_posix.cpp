#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/errno_posix.h"
#include "platform/syserror.h"

namespace agent::platform {

std::string OsSystemErrorText(uint32_t code) { return fmt::format("Windows error {}", code); }

// What Windows reports where the emulation's call fails with the error number.
uint32_t WinErrorFromErrno(int err, uint32_t otherwise) {
  switch (err) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return kErrorAccessDenied;
    case EBADF: return 6;          // ERROR_INVALID_HANDLE
    case ENOMEM: return 8;         // ERROR_NOT_ENOUGH_MEMORY
    case EMFILE:
    case ENFILE: return 4;         // ERROR_TOO_MANY_OPEN_FILES
    case EXDEV: return 17;         // ERROR_NOT_SAME_DEVICE
    case EINVAL: return kErrorInvalidParameter;
    case EPIPE: return 109;        // ERROR_BROKEN_PIPE
    case ENOSPC: return 112;       // ERROR_DISK_FULL
    case ENOTEMPTY: return 145;    // ERROR_DIR_NOT_EMPTY
    case EBUSY: return 170;        // ERROR_BUSY
    case EEXIST: return 183;       // ERROR_ALREADY_EXISTS
    case ENAMETOOLONG: return 206; // ERROR_FILENAME_EXCED_RANGE
    case EIO: return 1117;         // ERROR_IO_DEVICE
    case ECONNREFUSED: return 1225;  // ERROR_CONNECTION_REFUSED
    case ETIMEDOUT: return 1460;   // ERROR_TIMEOUT
    default: return otherwise;
  }
}

}  // namespace agent::platform
