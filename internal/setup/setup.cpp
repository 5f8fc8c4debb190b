#include "internal/setup/setup.h"

#include <filesystem>
#include <vector>

#include "platform/process.h"

namespace agent::setup {

namespace fs = std::filesystem;

base::Error MakeDirs(const std::string& dir, unsigned mode) {
  std::error_code ec;
  fs::path p(dir);
  if (fs::is_directory(p, ec)) return {};
  std::vector<fs::path> missing;
  for (fs::path q = p; !q.empty() && !fs::exists(q, ec); q = q.parent_path()) {
    missing.push_back(q);
    if (q == q.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::create_directory(*it, ec) && ec) return base::Errorf("mkdir {}: {}", it->string(), ec.message());
    fs::permissions(*it, static_cast<fs::perms>(mode), ec);
  }
  if (!fs::is_directory(p, ec)) return base::Errorf("mkdir {}: not a directory", dir);
  return {};
}

base::Result<ContentDir> getContentDir(const Config& c, const types::ModuleName& module) {
  std::string dir = c.ContentDir;
  if (dir.empty()) dir = platform::JoinPath({platform::ProgramDataRoot(), "Corvel", "data", module});
  if (base::Error err = MakeDirs(dir, 0770)) return base::Wrapf("failed to create the content data directory: {}", err);
  return dir;
}

ContentDirPrevious getContentDirPrevious(const Config&, const types::ModuleName& module) {
  auto cache = platform::UserCacheDir();
  return platform::JoinPath({cache ? *cache : std::string(), "Corvel", "data", module});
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
