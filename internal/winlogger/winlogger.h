// The service frame's event-log source: one source per program, named after its service name.
#pragma once

#include <string>

#include "libs/base/error.h"
#include "platform/eventlog.h"

namespace agent::winlogger {

// The message file and supported types (error, warning, information) of an installed source.
inline constexpr const char* kMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";
inline constexpr uint32_t kSupportedTypes =
    platform::kEventTypeError | platform::kEventTypeWarning | platform::kEventTypeInformation;

// Opens the source `name`; when that fails, installs it in the Application log and opens it
// again. The error of the installation or of the second opening is returned.
base::Result<platform::EventLog> Open(const std::string& name);

// Open, ending the process with status 1 (the cause on standard error) when it fails.
platform::EventLog New(const std::string& name);

}  // namespace agent::winlogger
