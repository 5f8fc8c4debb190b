// The lifecycle handler's two vaults: the version cache (each known module's entry as last
// installed or upgraded, keyed by the module name) and the self-update vault (the record of the
// last self-update attempt). Both are encrypted file vaults in the content directory, or both
// in-memory vaults that nothing survives.
#pragma once

#include <memory>
#include <string>

#include "cmd/berthwick/types/types.h"
#include "cmd/berthwick/updater/config.h"
#include "internal/fxlog/logger.h"
#include "internal/vault/config.h"
#include "internal/vault/vault.h"
#include "libs/base/error.h"

namespace berthwick::updater {

struct Vaults {
  std::shared_ptr<agent::vault::Vault> VersionStore;     // file UPDATER_FILE_VAULT_PATH
  std::shared_ptr<agent::vault::Vault> SelfUpdateStore;  // file UPDATER_SELF_UPDATE_FILE_VAULT_PATH
};

// Opens both vaults (the assembly's vault provider); the first failure fails the assembly.
base::Result<Vaults> NewVaults(const Config& c, const agent::vault::Config& vc, const agent::fxlog::Logger& logger,
                               const std::string& contentDir, const std::string& contentDirPrevious);

// One vault of UPDATER_VAULT_TYPE: "file" opens (or creates) the encrypted file at `path` in
// `contentDir`, restored from the same path in `contentDirPrevious` when missing; "volatile" is
// a new in-memory vault; any other type fails with ErrVaultTypeNotRecognized.
base::Result<std::shared_ptr<agent::vault::Vault>> newVault(const Config& c, const agent::vault::Config& vc,
                                                            const agent::fxlog::Logger& logger,
                                                            const std::string& contentDir,
                                                            const std::string& contentDirPrevious,
                                                            const std::string& path);

// The version cache as one document: the cached entries of the known modules in the known-name
// order. Entries that cannot be read or decoded are logged and left out; it never fails.
berthwick::types::ModuleVersionDocument loadModuleVersionDocument(agent::vault::Vault& versionStore,
                                                                  const agent::fxlog::Logger& logger);

}  // namespace berthwick::updater
