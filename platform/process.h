// Process-level facilities that differ between Windows and the posix emulation.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace agent::platform {

// The path separator of the host: '\\' on Windows, '/' on the emulation.
extern const char kPathSeparator;

// Joins the non-empty path parts with kPathSeparator.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Whether the service control manager started this process (on the emulation: the variable
// PLATFORM_SERVICE_NAME is set and not empty).
base::Result<bool> IsWindowsService();

// The program-data root: %ProgramData% when set and not empty; otherwise HOMEDRIVE\ProgramData on
// Windows and $PLATFORM_ROOT/ProgramData on the emulation.
std::string ProgramDataRoot();

// The root folder of the emulated machine state ($PLATFORM_ROOT, default /var/lib/agent-platform).
std::string EmulationRoot();
// That default folder when PLATFORM_ROOT is unset or empty and the emulation uses it; none when
// the variable places the machine, and none on Windows.
std::optional<std::string> DefaultEmulationRoot();

// The account's local application-data folder (Windows) or $XDG_CACHE_HOME, else $HOME/.cache.
base::Result<std::string> UserCacheDir();

// Points the process's standard error at the file (created when missing, appended to, with
// `mode`), so that crash output lands on disk. Never undone.
base::Error RedirectStderrToFile(const std::string& path, unsigned mode);
// The standard error the process had before the first RedirectStderrToFile (in a console, the
// console's), kept open for the life of the process; null before a redirection, or when the
// process had no standard error to keep (a Windows service).
std::FILE* StderrBeforeRedirection();

// From now on, interrupt and termination signals no longer end the process but wait for
// WaitForTerminationSignal.
void CatchTerminationSignals();
// Blocks until the first interrupt or termination signal and returns its name: "interrupt" for
// Ctrl+C or Ctrl+Break (SIGINT), "terminated" for SIGTERM or the console closing (SIGHUP).
// Catches the signals first when CatchTerminationSignals was not called.
std::string WaitForTerminationSignal();

}  // namespace agent::platform
