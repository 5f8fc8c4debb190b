// The names of a program's directories.
#pragma once

#include <string>

namespace agent::setup::types {

// The word that names a program's own data and log directories ("Wayfield", "BerthwickService").
using ModuleName = std::string;

}  // namespace agent::setup::types
