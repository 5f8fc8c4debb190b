#include "internal/setup/setup.h"

#include "platform/acl.h"
#include "platform/files.h"
#include "platform/process.h"

namespace agent::setup {

base::Error MakeDirs(const std::string& dir, unsigned mode) { return platform::MakeDirectories(dir, mode); }

base::Result<ContentDir> getContentDir(const Config& c, const types::ModuleName& module) {
  std::string dir = c.ContentDir;
  if (dir.empty()) dir = platform::JoinPath({getCommonContentDir(c), module});
  base::Error err = MakeDirs(dir, 0770);
  // The common data directory is the parent of the default one: readable by Users, while the
  // program's own data (vaults, installers, the install file) is for SYSTEM and Administrators
  // alone. A replaced directory serves as both and stays the program's own.
  if (!err && c.ContentDir.empty()) {
    err = platform::ProtectPath(getCommonContentDir(c), platform::PathProtection::kUsersRead);
  }
  if (!err) err = platform::ProtectPath(dir, platform::PathProtection::kAdministratorsOnly);
  if (err) return base::Wrapf("failed to create the content data directory: {}", err);
  return dir;
}

ContentDirPrevious getContentDirPrevious(const Config&, const types::ModuleName& module) {
  // Without a user cache folder there is no older location: a relative path would point into
  // whatever folder the program was started from.
  auto cache = platform::UserCacheDir();
  if (!cache || cache->empty()) return {};
  return platform::JoinPath({*cache, "Corvel", "data", module});
}

CommonContentDir getCommonContentDir(const Config& c) {
  if (!c.ContentDir.empty()) return c.ContentDir;
  return platform::JoinPath({platform::ProgramDataRoot(), "Corvel", "data"});
}

base::Result<std::string> GetLogsDir(const types::ModuleName& module) {
  std::string dir = platform::JoinPath({platform::ProgramDataRoot(), "Corvel", "logs", module});
  if (base::Error err = MakeDirs(dir, 0770)) return base::Wrapf("failed to create the logs directory: {}", err);
  return dir;
}

}  // namespace agent::setup
