// Building the process logger of a program: JSON lines to a size-rotated file in the program's
// log directory and, in a console, to standard output; standard error goes to a file of its own so
// that crash output lands on disk.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/fxlog/logger.h"
#include "libs/base/error.h"
#include "libs/wirekit/fx/app.h"

namespace agent::fxlog {

struct FileLoggingConfig {
  bool Enabled = false;
  std::string Name;
  std::string Dir;
  bool MkDirs = false;
  unsigned DirFileMode = 0755;
  std::string StderrName;
  unsigned StderrFileMode = 0600;
};

struct Config {
  bool Production = false;
  FileLoggingConfig FileLogging;
};

// False when the process runs as a service: then no line goes to standard output.
bool StandardLoggingEnabled();
void SetStandardLoggingEnabled(bool enabled);

// The console's standard error, which the logger's redirection took from the process, for text
// meant for the person at the console; null as a service and when standard error was not
// redirected (then it is still the console's).
std::FILE* ConsoleStderr();

// LOGGING_PRODUCTION "false" selects development mode; LOGGING_FILE_ENABLED "false" turns file
// logging off; a non-empty LOGGING_FILE_DIR replaces the directory. Exact, case-sensitive.
using GetEnv = std::function<std::optional<std::string>(const char*)>;
Config OverrideConfigFromEnv(Config c, const GetEnv& getenv = {});

// The logging variables set to a value that changes nothing although it looks meant to (any
// LOGGING_PRODUCTION or LOGGING_FILE_ENABLED other than "true", "false" or empty: "False", "0",
// "debug"), as name and value, in that order.
struct Setting {
  std::string name;
  std::string value;
  bool operator==(const Setting&) const = default;
};
std::vector<Setting> SettingsNotUnderstood(const GetEnv& getenv = {});

// Builds the logger for `service_name` from `c` (sinks, level, sampling, rotation numbers of the
// mode) without installing it or touching standard error.
base::Result<Logger> NewLogger(const Config& c, const std::string& service_name, base::Clock* clock = nullptr);

// Builds the process logger, redirects standard error to its file and installs the logger as the
// process-wide one. A failure that comes from LOGGING_FILE_DIR names it. Once installed, the
// logger warns about each logging setting that is not understood, and, on the emulation, says
// where the emulated machine is when PLATFORM_ROOT does not say.
base::Result<Logger> SetUpLogger(const std::string& dir_name, const std::string& file_name,
                                 const std::string& stderr_file_name, const std::string& service_name);

// The logger's own part of the assembly: logs "application starting" and registers the first hook,
// whose stop action logs "application stopping" and flushes the logger (it runs last).
void Module(const Logger& logger, wirekit::fx::Lifecycle& lc);

}  // namespace agent::fxlog
