/*
 * Places program files under the emulated machine's root, wherever PLATFORM_ROOT puts it.
 */
#include "platform/install_paths.h"

#include "platform/process.h"

namespace agent::platform {

std::string DefaultProgramFiles() { return EmulationRoot() + "/Program Files"; }

}  // namespace agent::platform
