// Facts about the machine for the agent-facts report, the registration request and the module
// version query. Read each time they are asked for; nothing is cached.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/error.h"

namespace agent::osinfo {

base::Result<std::string> GetOsVersion();
base::Result<std::string> GetOsEditionName();
base::Result<std::string> GetSerialNumber();
base::Result<std::string> GetCPUArchitecture();

// The process-wide table behind the getters, filled at start with the host's implementations.
struct FactTable {
  std::function<base::Result<std::string>()> osVersion;
  std::function<base::Result<std::string>()> osEditionName;
  std::function<base::Result<std::string>()> serialNumber;
  std::function<base::Result<std::string>()> cpuArchitecture;
};
FactTable HostFacts();
// Replaces the table (tests); returns the previous one.
FactTable SetFactTable(FactTable t);

// Runs a fact command (cmd, wmic, PowerShell) and returns its standard output, decoded by
// DecodeCommandOutput, when it ended with status 0; its standard error is not read. `limit` ends
// it: the host's fact commands run with the command runner's limit, so a hung command cannot hold
// its caller for ever.
base::Result<std::string> FactCommandOutput(const std::string& command, const std::vector<std::string>& args,
                                            base::Duration limit);

// The most of a command's output that DecodeCommandOutput reads; a fact is a line or two.
inline constexpr size_t kMaxFactOutputBytes = 64 * 1024;
// A command's output as UTF-8 text. wmic writes UTF-16LE into a pipe (with a byte-order mark or
// without one, told then by the NUL high bytes of its Latin characters): that becomes UTF-8, a last odd byte dropped and a
// lone surrogate replaced by U+FFFD. Other output is single-byte or UTF-8 text: it keeps its
// bytes, less a UTF-8 byte-order mark. NUL characters are dropped; only the first
// kMaxFactOutputBytes bytes are read.
std::string DecodeCommandOutput(std::string_view bytes);

// How the Windows command outputs are read.
std::string EditionFromWmic(const std::string& output);
std::string SerialFromWmic(const std::string& output);
std::string SerialFromPowershell(const std::string& output);

}  // namespace agent::osinfo
