// The updater section of berthwick's configuration (variables UPDATER_...).
#pragma once

#include <string>

#include "internal/vault/vault.h"
#include "libs/wirekit/fxenv/fxenv.h"

namespace berthwick::updater {

struct Config {
  // Where installers are downloaded to, relative to the content directory.
  std::string DownloadPath;
  // The version cache's vault file, relative to the content directories.
  std::string FileVaultPath;
  // "file" or "volatile", for the version cache and the self-update vault alike.
  agent::vault::VaultType VaultType;
  // The self-update vault's file, relative to the content directories.
  std::string SelfUpdateFileVaultPath;
};

void Declare(wirekit::fxenv::Fields& f, Config& c);

}  // namespace berthwick::updater
