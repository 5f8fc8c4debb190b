// The choice of the secret store that holds the identity.
#include <filesystem>

#include "cmd/shell/kestle/tarnway.h"
#include "internal/vault/volatilevault/volatilevault.h"

namespace shell::kestle {

namespace fv = agent::vault::filevault;

// Turns the pointer that NewFileVault gives into one to the common interface, the type NewVault
// returns. An error passes through unwrapped.
base::Result<std::shared_ptr<agent::vault::Vault>> openFileVault(const agent::vault::FileConfig& c,
                                                                 const agent::fxlog::Logger& logger,
                                                                 const std::string& path, const std::string& previous) {
  auto v = fv::NewFileVault(c, logger, path, previous);
  if (!v) return v.error();
  return std::shared_ptr<agent::vault::Vault>(*v);
}

// An error is handed on as it came, because NewVault looks in it for ErrVaultFileNotFound to tell
// "nothing to migrate" from a real failure.
base::Result<std::shared_ptr<agent::vault::FileVaultMigrationWrapper>> openFileVaultMigrationWrapper(
    const agent::vault::FileConfig& c, const agent::fxlog::Logger& logger, const std::string& path) {
  auto w = fv::NewMigrationWrapper(c, logger, path);
  if (!w) return w.error();
  return std::shared_ptr<agent::vault::FileVaultMigrationWrapper>(*w);
}

// The order protects the entries: the file is removed only after the target has accepted them all.
// If the copy fails, the function returns with the file untouched. If the removal fails, the
// target already holds the entries, yet the caller still gets an error.
base::Error migrateFromFileVault(const agent::fxlog::Logger& logger, agent::vault::FileVaultMigrationWrapper& wrapper,
                                 agent::vault::Vault& target) {
  logger.Info("migrating entries from the file vault");
  if (base::Error err = target.SetMultiple(wrapper.GetVaultEntries())) {
    return base::Wrapf("failed to set values in the new vault: {}", err);
  }
  logger.Info("removing the vault file");
  if (base::Error err = wrapper.RemoveVaultFile()) return base::Wrapf("failed to remove the vault file: {}", err);
  return {};
}

base::Result<std::shared_ptr<agent::vault::Vault>> NewVault(const Config& cfg, const agent::vault::Config& vaultCfg,
                                                            const agent::fxlog::Logger& logger,
                                                            std::shared_ptr<agent::vault::OSVault> osVault,
                                                            const agent::setup::ContentDir& contentDir,
                                                            const agent::setup::ContentDirPrevious& contentDirPrevious,
                                                            const NewFileVaultFunc& newFileVault,
                                                            const NewMigrationWrapperFunc& newFileVaultMigrationWrapper) {
  logger.Infof("kestle attempting to use {} vault", cfg.VaultType);
  // One path serves two branches: the file type keeps its vault here, and the OS type looks here
  // for a vault to migrate. An absolute cfg.FileVault.Path would replace contentDir in the join.
  const std::string path = (std::filesystem::path(contentDir) / cfg.FileVault.Path).string();
  if (cfg.VaultType == agent::vault::kVaultTypeFile) {
    // An empty directory stays an empty string. Joined with a path such as "vault.dat", it would
    // give the bare "vault.dat", which is looked up in the working directory.
    const std::string previous =
        contentDirPrevious.empty() ? std::string() : (std::filesystem::path(contentDirPrevious) / cfg.FileVault.Path).string();
    return newFileVault(vaultCfg.File, logger, path, previous);
  }
  if (cfg.VaultType == agent::vault::kVaultTypeVolatile) {
    // Each call makes a new store. A vault file at the path is neither read nor removed in this
    // branch.
    return std::shared_ptr<agent::vault::Vault>(std::make_shared<agent::vault::volatilevault::VolatileVault>());
  }
  if (cfg.VaultType == agent::vault::kVaultTypeOS) {
    logger.Info("constructing file vault migrating wrapper");
    auto wrapper = newFileVaultMigrationWrapper(vaultCfg.File, logger, path);
    if (!wrapper) {
      // Only a missing file counts as normal. With any other error the function stops, since going
      // on with the OS vault would leave behind entries that the file may still hold.
      if (!base::Is(wrapper.error(), agent::vault::ErrVaultFileNotFound)) {
        return base::Wrapf("failed to create file vault migration wrapper: {}", wrapper.error());
      }
      logger.Info("no vault file found; nothing to migrate");
      return std::shared_ptr<agent::vault::Vault>(osVault);
    }
    // A failed migration returns no vault at all, so the caller can't go on with one that may lack
    // entries.
    if (base::Error err = migrateFromFileVault(logger, **wrapper, *osVault)) {
      return base::Wrapf("failed to migrate from file vault to OS vault: {}", err);
    }
    return std::shared_ptr<agent::vault::Vault>(osVault);
  }
  // No default is assumed: a type that matches none of the comparisons above is an error that
  // quotes it.
  return base::Wrapf("{}: {}", agent::vault::ErrVaultTypeNotRecognized, cfg.VaultType);
}

}  // namespace shell::kestle
