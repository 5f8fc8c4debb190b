#pragma once

#include "internal/setup/types/types.h"

namespace berthwick::names {

// Names berthwick's data and log directories.
inline const agent::setup::types::ModuleName kModuleName = "BerthwickService";

}  // namespace berthwick::names
