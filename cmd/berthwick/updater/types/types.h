// Where a downloaded module's files lie.
#pragma once

#include <string>

namespace berthwick::updater::types {

// Filled by the download step: the folder holding the installer files, their names, and where the
// uninstaller lies.
struct DownloadedModuleInfo {
  std::string InstallDir;
  std::string Installer;
  std::string Upgrader;
  std::string UninstallDir;
  std::string Uninstaller;
  bool operator==(const DownloadedModuleInfo&) const = default;
};

}  // namespace berthwick::updater::types
