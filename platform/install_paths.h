// Where programs are installed.
#pragma once

#include <string>

namespace agent::platform {

// The program-files folder to assume when %PROGRAMFILES% is empty: "C:\Program Files" on
// Windows, $PLATFORM_ROOT/Program Files on the emulation.
std::string DefaultProgramFiles();

}  // namespace agent::platform
