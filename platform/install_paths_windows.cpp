/*
 * Supplies a fixed fallback path without asking the system or the environment.
 */
#include "platform/install_paths.h"

namespace agent::platform {

std::string DefaultProgramFiles() { return "C:\\Program Files"; }

}  // namespace agent::platform
