// Who may use a folder or file of the agent's data. On Windows each protection is a protected
// access list (nothing is inherited from the parent folder) that folders hand down to the folders
// and files created in them; the emulation keeps the modes the folders and files were created
// with.
#pragma once

#include <string>

#include "libs/base/error.h"

namespace agent::platform {

enum class PathProtection {
  // Full access for SYSTEM and Administrators, nobody else: a program's own data (its vaults, its
  // installers, the install file).
  kAdministratorsOnly,
  // Full access for SYSTEM and Administrators, read access for Users: the data the programs
  // share (the common data folder and its "config" file).
  kUsersRead,
};

// Gives the existing folder or file its protection. Windows replaces the access list of `path`
// (and, for a folder, hands it down to what it holds whose rules are inherited); the emulation
// does nothing.
base::Error ProtectPath(const std::string& path, PathProtection protection);

}  // namespace agent::platform
