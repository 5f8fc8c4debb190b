// Windows error numbers as the host layer reports them: an error whose detail is the number as a
// WinError, so callers can tell 1060 from 1056 through any wrapping. Both backends report this
// way: Windows's own calls with Windows's message, the emulation's system calls with the C
// library's text and the number that the errno table gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace agent::platform {

// The detail of every error that stands for a Windows error number (base::As<WinError>).
struct WinError {
  uint32_t code = 0;
  bool operator==(const WinError&) const = default;
};

inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidData = 13;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrorServiceSpecificError = 1066;
inline constexpr uint32_t kErrorProcessAborted = 1067;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;
inline constexpr uint32_t kErrorNoUnicodeTranslation = 1113;
inline constexpr uint32_t kErrorNotFound = 1168;

// Windows's message for `code` ("The specified service does not exist as an installed
// service." for 1060).
std::string SystemErrorText(uint32_t code);
// An error with that message, carrying WinError{code} as its detail.
base::Error SystemError(uint32_t code);
// The number carried by err or one of its causes; the one way callers tell errors of the host
// layer apart.
std::optional<uint32_t> SystemErrorCode(const base::Error& err);
// Whether err stands for a file or folder that does not exist (2 or 3).
bool IsFileNotFound(const base::Error& err);

// Text handed to the system (as UTF-16 on Windows, as JSON on the emulation) must be valid UTF-8
// to read back unchanged. No error when `text` is; otherwise "<what> is not valid UTF-8",
// carrying 1113.
base::Error CheckUtf8(std::string_view text, std::string_view what);

}  // namespace agent::platform
