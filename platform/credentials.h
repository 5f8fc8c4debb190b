// Generic credentials of the Windows credential manager, persisted for the local machine.
//
// Failures carry the Windows error number (SystemErrorCode); a credential that does not exist
// gives kErrorNotFound, "Element not found.".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "platform/syserror.h"

namespace agent::platform {

// The blob of the generic credential named `target`.
base::Result<std::string> ReadGenericCredential(const std::string& target);

// Creates or replaces the generic credential named `target` with `blob` as its secret,
// persisted for the local machine.
base::Error WriteGenericCredential(const std::string& target, std::string_view blob);

// Deletes the generic credential named `target`.
base::Error DeleteGenericCredential(const std::string& target);

}  // namespace agent::platform
