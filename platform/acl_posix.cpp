#include "platform/acl.h"

namespace agent::platform {

// The modes given at creation are the protection.
base::Error ProtectPath(const std::string&, PathProtection) { return {}; }

}  // namespace agent::platform
