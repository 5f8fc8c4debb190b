/*
 * Opens the updater's pair of vaults and rebuilds the module version document from a version
 * store. NewVaults calls newVault twice with the same settings and a different path, so both
 * stores share one type. Opening stops at the first error, while loading logs a bad entry and
 * carries on with the rest.
 */
#include "cmd/berthwick/updater/vaults.h"

#include "internal/vault/filevault/filevault.h"
#include "internal/vault/volatilevault/volatilevault.h"

namespace berthwick::updater {

base::Result<std::shared_ptr<agent::vault::Vault>> newVault(const Config& c, const agent::vault::Config& vc,
                                                            const agent::fxlog::Logger& logger,
                                                            const std::string& contentDir,
                                                            const std::string& contentDirPrevious,
                                                            const std::string& path) {
  logger.Infof("updater attempting to use {} vault", c.VaultType);
  if (c.VaultType == agent::vault::kVaultTypeFile) {
    auto v = agent::vault::filevault::NewFileVaultInContentDir(vc.File, logger, contentDir, contentDirPrevious, path);
    if (!v) return v.error();
    return std::shared_ptr<agent::vault::Vault>(*v);
  }
  if (c.VaultType == agent::vault::kVaultTypeVolatile) {
    // Nothing is shared between calls and `path` plays no part, so the two stores stay separate
    // even here.
    return std::shared_ptr<agent::vault::Vault>(std::make_shared<agent::vault::volatilevault::VolatileVault>());
  }
  // Wrapping keeps the sentinel matchable with base::Is; type "os" reads "vault type not
  // recognized: os".
  return base::Wrapf("{}: {}", agent::vault::ErrVaultTypeNotRecognized, c.VaultType);
}

base::Result<Vaults> NewVaults(const Config& c, const agent::vault::Config& vc, const agent::fxlog::Logger& logger,
                               const std::string& contentDir, const std::string& contentDirPrevious) {
  auto versions = newVault(c, vc, logger, contentDir, contentDirPrevious, c.FileVaultPath);
  if (!versions) return versions.error();
  auto selfUpdate = newVault(c, vc, logger, contentDir, contentDirPrevious, c.SelfUpdateFileVaultPath);
  if (!selfUpdate) return selfUpdate.error();
  return Vaults{*versions, *selfUpdate};
}

berthwick::types::ModuleVersionDocument loadModuleVersionDocument(agent::vault::Vault& versionStore,
                                                                  const agent::fxlog::Logger& logger) {
  berthwick::types::ModuleVersionDocument doc;
  // Walking the known names, not the stored keys, fixes the order and ignores entries under
  // unknown keys.
  for (const std::string& name : berthwick::types::KnownModuleNames()) {
    auto text = versionStore.Get(name);
    if (!text) {
      // A module without an entry is normal, so only other read errors are logged.
      if (!base::Is(text.error(), agent::vault::ErrMissingVaultData)) {
        logger.Error("failed to retrieve version info", {{"module", name}, {"error", text.error()}});
      }
      continue;
    }
    auto module = berthwick::types::DecodeModule(*text);
    if (!module) {
      logger.Error("failed to unmarshal version info", {{"module", name}, {"error", module.error()}});
      continue;
    }
    // The decoded name counts, not the key: Shell 1.0 under "Shell", then Shell 2.0 under
    // "Berthwick", leaves one Shell at 2.0.
    doc.AddModule(*module);
  }
  // Arguments are evaluated before the call, so this check avoids encoding the document when debug
  // is off.
  if (logger.Enabled(agent::fxlog::Level::kDebug)) {
    logger.Debugf("read module information from vault into document: {}", berthwick::types::Encode(doc));
  }
  return doc;
}

}  // namespace berthwick::updater
