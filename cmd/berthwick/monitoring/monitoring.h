// The monitoring group of the assembly: it holds nothing yet.
#pragma once

#include "libs/wirekit/fx/app.h"

namespace berthwick::monitoring {

inline void Module(wirekit::fx::Lifecycle&) {}

}  // namespace berthwick::monitoring
