/*
 * Gives a program its event log, trying a plain open first so that the installation runs only when
 * that open fails.
 */
#include "internal/winlogger/winlogger.h"

#include <cstdio>
#include <cstdlib>

namespace agent::winlogger {

base::Result<platform::EventLog> Open(const std::string& name) {
  auto log = platform::EventLog::Open(name);
  if (log) return log;
  // A set error converts to true and leaves here.
  if (base::Error err = platform::InstallEventLogSource(name, kMessageFile, kSupportedTypes, true)) return err;
  return platform::EventLog::Open(name);
}

platform::EventLog New(const std::string& name) {
  auto log = Open(name);
  if (!log) {
    std::fprintf(stderr, "%s\n", log.error().Text().c_str());
    std::exit(1);
  }
  return *log;
}

}  // namespace agent::winlogger
