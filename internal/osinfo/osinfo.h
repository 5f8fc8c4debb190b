// Facts about the machine for the agent-facts report, the registration request and the module
// version query. Read each time they are asked for; nothing is cached.
#pragma once

#include <functional>
#include <string>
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

// Runs a fact command (cmd, wmic, PowerShell) and returns its standard output when it ended with
// status 0; its standard error is not read. `limit` ends it: the host's fact commands run with
// the command runner's limit, so a hung command cannot hold its caller for ever.
base::Result<std::string> FactCommandOutput(const std::string& command, const std::vector<std::string>& args,
                                            base::Duration limit);

// How the Windows command outputs are read.
std::string EditionFromWmic(const std::string& output);
std::string SerialFromWmic(const std::string& output);
std::string SerialFromPowershell(const std::string& output);

}  // namespace agent::osinfo
