// The Windows event log: sources, their installation, and reports.
//
// On the emulation a source is registered by $PLATFORM_ROOT/eventlog/sources/<source>.json and
// every report is one line of $PLATFORM_ROOT/eventlog/Application.jsonl.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "libs/base/error.h"

namespace agent::platform {

// Event type bits, as the source's supported types count them.
inline constexpr uint32_t kEventTypeError = 0x1;
inline constexpr uint32_t kEventTypeWarning = 0x2;
inline constexpr uint32_t kEventTypeInformation = 0x4;

class EventLog {
 public:
  // A handle that is not open: every report fails.
  EventLog() = default;
  // Opens the source on the local machine (the emulation refuses a source that is not
  // registered; Windows opens any).
  static base::Result<EventLog> Open(const std::string& source);

  base::Error Info(uint32_t event_id, const std::string& message) const;
  base::Error Warning(uint32_t event_id, const std::string& message) const;
  base::Error Error(uint32_t event_id, const std::string& message) const;
  // Releases the handle; reports after it fail. Also done when the last copy goes.
  void Close();

  struct Impl;

 private:
  explicit EventLog(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  base::Error Report(uint32_t type, uint32_t event_id, const std::string& message) const;
  std::shared_ptr<Impl> impl_;
};

// Registers `source` in the Application log with its message file (stored as an expandable text
// when `expandable`) and the supported event types. Fails when the source is registered already.
base::Error InstallEventLogSource(const std::string& source, const std::string& message_file, uint32_t types,
                                  bool expandable);
// Removes the registration.
base::Error RemoveEventLogSource(const std::string& source);

}  // namespace agent::platform
