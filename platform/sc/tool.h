// What the personalities of platform-sc share.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace agent::platform::sctool {

// Polls until the service is stopped and its process has ended; false after `limit`.
bool WaitStopped(const std::string& name, std::chrono::milliseconds limit);

// The Windows Installer emulation: `msiexec` with the switches the agent uses. Returns the exit
// status (0, 1603 or 1619; the system keeps its low 8 bits).
int Msiexec(const std::vector<std::string>& args);

}  // namespace agent::platform::sctool
