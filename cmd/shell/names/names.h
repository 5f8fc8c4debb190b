#pragma once

#include "internal/setup/types/types.h"

namespace shell::names {

// Names the shell's data and log directories.
inline const agent::setup::types::ModuleName kModuleName = "Wayfield";

}  // namespace shell::names
