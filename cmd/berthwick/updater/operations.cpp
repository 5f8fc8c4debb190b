// The three operations that change one module on the machine, and the update of this program.
#include <filesystem>

#include "cmd/berthwick/updater/selfupdate.h"
#include "cmd/berthwick/updater/updater.h"
#include "libs/base/text.h"
#include "libs/base/timer.h"
#include "platform/process.h"

namespace berthwick::updater {

const base::Error ErrDownloadingInstaller = base::Error::New("failed to download binary");

namespace {

// The modules a full document may not uninstall.
bool isCoreModule(const std::string& name) {
  return name == ::berthwick::types::kBerthwick || name == ::berthwick::types::kShell ||
         name == ::berthwick::types::kLoomfield;
}

std::string join(const std::string& dir, const std::string& name) { return agent::platform::JoinPath({dir, name}); }

constexpr const char* kSigFileSuffix = ".sig";

}  // namespace

std::string uninstallingKey(const std::string& name) { return "uninstalling:" + name; }
std::string installingKey(const std::string& name) { return "installing:" + name; }

// Kept until the cache holds the new entry, so that an installer run cut short by a stop or a
// crash (which may still have installed the product) is done again at the next start, and the
// cache, the product and the running module agree again. This program's own update has a record
// of its own.
base::Error updater::markInstalling(const Module& module) {
  if (module.Name == ::berthwick::types::kBerthwick) return {};
  if (base::Error err = VersionStore->SetMultiple(
          {agent::vault::VaultEntry{installingKey(module.Name), ::berthwick::types::Encode(module)}})) {
    return base::Wrapf("failed to mark the module as installing in the vault: {}", err);
  }
  return {};
}

void updater::clearInstalling(const Module& module, bool finished) {
  // A run that a stop cut short keeps its mark, for the next start to finish.
  if (module.Name == ::berthwick::types::kBerthwick || (!finished && ctx_.Done())) return;
  if (base::Error err = VersionStore->Remove(installingKey(module.Name))) {
    logger_.Warnf("failed to remove the install mark of {} from the vault: {}", module.Name, err);
  }
}

void updater::discardPair(const std::string& file) {
  // Gone, the pair is fetched afresh by the next document that prescribes this version.
  for (const std::string& path : {file, file + kSigFileSuffix}) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) logger_.Warnf("failed to remove {} after its verification failed: {}", path, ec.message());
  }
}

void updater::discardVersion(const Module& module) {
  if (base::Error err = downloader_->RemoveInstaller(module)) {
    logger_.Warnf("failed to remove the files of {} {} after its installer failed: {}", module.Name, module.Version, err);
  }
}

bool shouldRegisterWithWatchdog(const agent::servicemonitoring::Config& svc) {
  return !svc.Disabled && !svc.Name.empty() && svc.Name != kOwnServiceName;
}

base::Error updater::storeModule(const Module& module) {
  auto key = ::berthwick::types::getVaultKeyForModule(module.Name);
  if (!key) return base::Wrapf("failed to update version cache: {}", key.error());
  std::string text = ::berthwick::types::Encode(module);
  if (base::Error err = VersionStore->SetMultiple({agent::vault::VaultEntry{*key, text}})) {
    return base::Wrapf("failed to set module info in the vault: {}", err);
  }
  return {};
}

base::Error updater::installModule(Module module) {
  logger_.Debug("installing " + ::berthwick::types::Encode(module));
  if (module.Name == ::berthwick::types::kBerthwick) {
    if (module.Version == version_) {
      logger_.Infof("current {} version already matches running version: {}", module.Name, module.Version);
      return {};
    }
    logger_.Info("treating berthwick install as an upgrade");
    return selfUpdate(module);
  }
  auto info = downloader_->DownloadInstaller(module);
  if (!info) return base::Wrapf("failed to download installer: {}", info.error());
  const std::string installerPath = join(info->InstallDir, info->Installer);
  const std::string logPath = join(info->InstallDir, "install.log");
  if (base::Error err = verifier_->VerifyInstaller(installerPath, installerPath + kSigFileSuffix).err) {
    discardPair(installerPath);
    return base::Wrapf("failed to verify installer for {}: {}", module.Name, err);
  }
  agent::servicemonitoring::Config svc = module.WatchdogConfig();
  if (base::Error err = markInstalling(module)) return err;
  if (base::Error err = installer::InstallService(ctx_, *installer_, installer::Config{"", installerPath, logPath}, svc,
                                                  logger_, IsInstalled)) {
    clearInstalling(module, false);
    discardVersion(module);
    return base::Wrapf("failed to install service {} : {}", module.Name, err);
  }
  if (shouldRegisterWithWatchdog(svc)) {
    logger_.Debugf("registering {} with watchdog", svc.Name);
    offerRegistration(svc);
  }
  if (base::Error err = storeModule(module)) return err;
  clearInstalling(module, true);
  modules_[module.Name] = module;
  logger_.Infof("Successfully installed {} at version {}", module.Name, module.Version);
  return {};
}

base::Error updater::updateModule(Module installed, Module document) {
  logger_.Debugf("updating {} from {} to {}", document.Name, installed.Version, document.Version);
  auto info = downloader_->DownloadInstaller(document);
  if (!info) return base::Wrapf("{}: {}", ErrDownloadingInstaller, info.error());
  const std::string file = info->Upgrader.empty() ? info->Installer : info->Upgrader;
  const std::string filePath = join(info->InstallDir, file);
  const std::string logPath = join(info->InstallDir, "upgrade.log");
  if (base::Error err = verifier_->VerifyInstaller(filePath, filePath + kSigFileSuffix).err) {
    discardPair(filePath);
    return base::Wrapf("failed to verify upgrader for {}: {}", document.Name, err);
  }
  if (base::Error err = markInstalling(document)) return err;
  agent::servicemonitoring::Config oldSvc = installed.WatchdogConfig();
  std::optional<base::Channel<bool>> deregistered;
  if (shouldRegisterWithWatchdog(oldSvc)) {
    logger_.Debugf("deregistering {} with watchdog", oldSvc.Name);
    deregistered = offerDeregistration(oldSvc.Name);
  }
  agent::servicemonitoring::Config newSvc = document.WatchdogConfig();
  if (base::Error err = installer::UpgradeService(ctx_, *installer_, installer::Config{"", filePath, logPath}, newSvc,
                                                  logger_, IsInstalled)) {
    clearInstalling(document, false);
    discardVersion(document);
    return base::Wrapf("failed to upgrade service {} : {}", document.Name, err);
  }
  if (shouldRegisterWithWatchdog(newSvc)) {
    logger_.Debugf("registering {} with watchdog", newSvc.Name);
    offerRegistration(newSvc, deregistered);
  }
  if (base::Error err = storeModule(document)) return err;
  clearInstalling(document, true);
  modules_[document.Name] = document;
  logger_.Infof("Successfully updated {} from version {} to {}", document.Name, installed.Version, document.Version);
  removePreviousVersion(installed, document, *info);
  return {};
}

void updater::removePreviousVersion(const Module& installed, const Module& document,
                                    const types::DownloadedModuleInfo& now) {
  // Each version's folder holds an installer of up to the download bound: the previous one goes
  // once the upgrade is recorded, unless the module's uninstall runs from it. The update of this
  // program is left alone: its upgrader may still be replacing it.
  if (installed.Name == ::berthwick::types::kBerthwick || installed.Version.empty() ||
      installed.Version == document.Version) {
    return;
  }
  auto previous = downloader_->GetInstallerInfo(installed);
  if (!previous || previous->InstallDir == now.UninstallDir || previous->InstallDir == now.InstallDir) return;
  if (base::Error err = downloader_->RemoveInstaller(installed)) {
    logger_.Warnf("failed to remove the files of {} {} after its upgrade: {}", installed.Name, installed.Version, err);
  }
}

base::Error updater::uninstallModule(Module installed) {
  logger_.Debug("uninstalling " + ::berthwick::types::Encode(installed));
  if (isCoreModule(installed.Name)) {
    return base::Errorf("cannot uninstall core module {}, as it is not supported", installed.Name);
  }
  auto info = downloader_->GetInstallerInfo(installed);
  if (!info) return base::Wrapf("failed to get uninstaller info: {}", info.error());
  const std::string uninstallerPath = join(info->UninstallDir, info->Uninstaller);
  const std::string logPath = join(info->UninstallDir, "uninstall.log");
  logger_.Info("Starting uninstall", {{"module", installed.Name}, {"uninstaller path", uninstallerPath}});
  // Kept until the cache entry is gone, so that an uninstall cut short by a stop or a crash is
  // finished at the next start rather than undone by the replay of the cache. Written before the
  // service leaves supervision: a mark that cannot be written leaves everything as it was.
  if (base::Error err = VersionStore->SetMultiple(
          {agent::vault::VaultEntry{uninstallingKey(installed.Name), ::berthwick::types::Encode(installed)}})) {
    return base::Wrapf("failed to mark the module as uninstalling in the vault: {}", err);
  }
  agent::servicemonitoring::Config svc = installed.WatchdogConfig();
  std::optional<base::Channel<bool>> deregistered;
  if (shouldRegisterWithWatchdog(svc)) {
    logger_.Debugf("deregistering {} with watchdog", svc.Name);
    deregistered = offerDeregistration(svc.Name);
  }
  if (base::Error err = installer::UninstallService(
          ctx_, *installer_, installer::Config{installed.Name, uninstallerPath, logPath}, svc, logger_, IsInstalled)) {
    // An uninstaller that failed on its own leaves the module installed, as the table says, and
    // so supervised again; one that a stop cut short is finished at the next start.
    if (!ctx_.Done()) {
      (void)VersionStore->Remove(uninstallingKey(installed.Name));
      if (deregistered) {
        logger_.Debugf("registering {} with watchdog", svc.Name);
        offerRegistration(svc, deregistered);
      }
    }
    return base::Wrapf("failed to uninstall service {} : {}", installed.Name, err);
  }
  if (base::Error err = VersionStore->Remove(installed.Name)) {
    return base::Wrapf("failed to remove module info from the vault: {}", err);
  }
  if (base::Error err = VersionStore->Remove(uninstallingKey(installed.Name))) {
    logger_.Warnf("failed to remove the uninstall mark of {} from the vault: {}", installed.Name, err);
  }
  modules_.erase(installed.Name);
  if (base::Error err = downloader_->RemoveInstaller(installed)) return err;
  logger_.Infof("Successfully uninstalled {}", installed.Name);
  return {};
}

base::Error updater::selfUpdate(const Module& entry) {
  Module old;
  old.Name = ::berthwick::types::kBerthwick;
  old.MacWatchdogConfig.Name = kOwnMacServiceName;
  old.WindowsWatchdogConfig.Name = kOwnServiceName;
  return selfUpdate(old, entry);
}

base::Error updater::selfUpdate(const Module& old, const Module& entry) {
  if (base::Error refused = shouldSelfUpdate(*SelfUpdateStore, logger_, cfg_.SelfUpdateBuffer, entry.Version,
                                             clock_.Now())) {
    return refused;
  }
  const base::Duration delay = getSelfUpdateJitter(cfg_.SelfUpdateJitter);
  logger_.Infof("sleeping {} (jitter) before proceeding with self-update...", base::FormatDuration(delay));
  // A stop during the delay drops the attempt: nothing is recorded, the next document makes it.
  if (!base::Sleep(ctx_, delay, clock_)) return ctx_.Err();
  if (base::Error err = recordSelfUpdate(*SelfUpdateStore, version_, entry.Version, now())) {
    logger_.Warnf("failed to record self-update; proceeding anyways: {}", err);
  }
  logger_.Info("proceeding with self-update");
  return updateModule(old, entry);
}

}  // namespace berthwick::updater
