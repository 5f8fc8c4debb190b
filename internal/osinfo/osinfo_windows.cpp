/*
 * Reads the edition, serial number and architecture by running Windows commands, and the version
 * through the platform layer. The edition and the serial number try wmic first and turn to
 * PowerShell when wmic fails; each output goes through its reader or Trim, so callers get a bare
 * value.
 */
#include "internal/osinfo/osinfo.h"
#include "internal/oscmd/oscmd.h"
#include "platform/facts.h"

namespace agent::osinfo {

namespace {

// The output of a fact command that ran and ended with status 0, within the command runner's
// limit.
base::Result<std::string> Output(const std::string& command, const std::vector<std::string>& args) {
  return FactCommandOutput(command, args, oscmd::maxCommandTimeout);
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

base::Result<std::string> EditionName() {
  // The fallback hangs on wmic's error alone: an empty value from a wmic that ended with status 0
  // is returned as it is. Each command has its own limit, so two hung ones take up to twice
  // maxCommandTimeout, 600 seconds.
  if (auto wmic = Output("cmd", {"/C", "wmic os get Caption /value"})) return EditionFromWmic(*wmic);
  auto ps = Output("powershell", {"-Command",
                                  "Get-CimInstance Win32_OperatingSystem | Select-Object -Property Caption | "
                                  "Format-Table -HideTableHeaders"});
  if (!ps) return base::Wrapf("failed in call to powershell: {}", ps.error());
  return Trim(*ps);
}

base::Result<std::string> Serial() {
  if (auto wmic = Output("cmd", {"/C", "wmic bios get serialnumber"})) return SerialFromWmic(*wmic);
  auto ps = Output("powershell", {"-Command", "Get-WmiObject win32_bios | select SerialNumber | fl"});
  if (!ps) return base::Wrapf("failed in call to powershell: {}", ps.error());
  return SerialFromPowershell(*ps);
}

base::Result<std::string> Architecture() {
  auto out = Output("cmd", {"/C", "echo %PROCESSOR_ARCHITECTURE%"});
  if (!out) return base::Wrapf("failed to obtain %PROCESSOR_ARCHITECTURE through cmd: {}", out.error());
  return Trim(*out);
}

}  // namespace

FactTable HostFacts() {
  return FactTable{[] { return base::Result<std::string>(platform::OsVersion()); }, EditionName, Serial, Architecture};
}

}  // namespace agent::osinfo
