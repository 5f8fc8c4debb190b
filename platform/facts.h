// Facts about the machine that the host reads itself.
#pragma once

#include <string>

#include "libs/base/error.h"

namespace agent::platform {

// "major.minor.build", with ".UBR" when Windows 10 or later reports an update revision; on the
// emulation the kernel release of uname.
std::string OsVersion();

// The machine's host name (Windows: the physical DNS host name, GetComputerNameExW; the emulation:
// gethostname, or the "host_name" member of the facts file below).
base::Result<std::string> HostName();

#ifndef _WIN32
// The emulation's other facts: the PRETTY_NAME of /etc/os-release, the readable
// /sys/class/dmi/id/product_serial, and the machine architecture in Windows words (x86_64 gives
// AMD64). The members of the JSON file named by PLATFORM_FACTS_FILE ("os_version", "os_edition",
// "serial_number", "cpu_architecture") replace the facts they name.
base::Result<std::string> OsEditionName();
base::Result<std::string> SerialNumber();
base::Result<std::string> CpuArchitecture();
#endif

}  // namespace agent::platform
