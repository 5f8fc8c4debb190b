/*
 * Turns Windows error numbers into errors with readable text and reads the numbers back out of
 * them. SystemError takes its message from SystemErrorText, which answers from a fixed table and
 * leaves other numbers to the backend's OsSystemErrorText, and attaches the number as a WinError
 * detail. SystemErrorCode finds that detail again, and IsFileNotFound decides by the number alone,
 * so the wording of a message never matters to the test.
 */
#include "platform/syserror.h"

#include <fmt/format.h>

#include "libs/base/text.h"

namespace agent::platform {

// The backend's own message for numbers the table below does not hold.
std::string OsSystemErrorText(uint32_t code);

std::string SystemErrorText(uint32_t code) {
  switch (code) {
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorPathNotFound: return "The system cannot find the path specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidData: return "The data is invalid.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorInvalidServiceControl: return "The requested control is not valid for this service.";
    case kErrorServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptCtrl: return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive: return "The service has not been started.";
    case kErrorFailedServiceControllerConnect:
      return "The service process could not connect to the service controller.";
    case kErrorServiceSpecificError: return "The service has returned a service-specific error code.";
    case kErrorProcessAborted: return "The process terminated unexpectedly.";
    case kErrorServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case kErrorServiceExists: return "The specified service already exists.";
    case kErrorNoUnicodeTranslation:
      return "No mapping for the Unicode character exists in the target multi-byte code page.";
    case kErrorNotFound: return "Element not found.";
    // kErrorGenFailure (31) has a constant in the header but no row here, so it takes this path
    // too: the POSIX backend gives "Windows error 31" for it.
    default: return OsSystemErrorText(code);
  }
}

base::Error SystemError(uint32_t code) { return base::Error::WithDetail(SystemErrorText(code), WinError{code}); }

std::optional<uint32_t> SystemErrorCode(const base::Error& err) {
  // An error without a WinError gives no number at all, which keeps it apart from one that carries
  // 0.
  if (const WinError* e = base::As<WinError>(err)) return e->code;
  return std::nullopt;
}

bool IsFileNotFound(const base::Error& err) {
  std::optional<uint32_t> code = SystemErrorCode(err);
  // An empty optional compares unequal to a number, so an error without a number gives false.
  return code == kErrorFileNotFound || code == kErrorPathNotFound;
}

base::Error CheckUtf8(std::string_view text, std::string_view what) {
  if (base::IsValidUtf8(text)) return {};
  // The message holds the caller's name for the text, not the malformed octets, which would spoil
  // the message as well.
  return base::Error::WithDetail(fmt::format("{} is not valid UTF-8", what), WinError{kErrorNoUnicodeTranslation});
}

}  // namespace agent::platform
