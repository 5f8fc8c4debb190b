// Windows error numbers as the host layer reports them: an error whose text is Windows's own
// message for the number and whose detail is the number, so callers can tell 1060 from 1056
// through any wrapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace agent::platform {

inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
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

// Windows's message for `code` ("The specified service does not exist as an installed
// service." for 1060).
std::string SystemErrorText(uint32_t code);
// An error with that message, carrying `code` as its detail.
base::Error SystemError(uint32_t code);
// The number carried by err or one of its causes.
std::optional<uint32_t> SystemErrorCode(const base::Error& err);

// Text handed to the system (as UTF-16 on Windows, as JSON on the emulation) must be valid UTF-8
// to read back unchanged. No error when `text` is; otherwise "<what> is not valid UTF-8",
// carrying 1113.
base::Error CheckUtf8(std::string_view text, std::string_view what);

}  // namespace agent::platform
