// The lifecycle handler: acts on module version documents. One document task takes documents from
// the document poller and recovery documents from the recovery poller, validates each, and brings
// every module to the prescribed version: installs modules that are not installed, upgrades those
// whose version changed, uninstalls installed modules that a full document no longer lists, and
// hands updates of this program to the self-update guard. It keeps the table of installed modules
// and the version cache, registers module services with the supervisor, reports every module's
// state to the cloud and acknowledges recovery documents that were applied without any error.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/berthwick/agentinfopatchformer/agentinfopatchformer.h"
#include "cmd/berthwick/installer/installer.h"
#include "cmd/berthwick/types/types.h"
#include "cmd/berthwick/updater/config.h"
#include "cmd/berthwick/updater/downloader.h"
#include "cmd/berthwick/updater/verifier.h"
#include "internal/fxlog/logger.h"
#include "internal/vault/vault.h"
#include "internal/watchdog/watchdog.h"
#include "libs/base/channel.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/waitgroup.h"
#include "libs/wirekit/fx/app.h"

namespace berthwick::updater {

using Module = ::berthwick::types::ModuleVersionDocumentModule;
using Document = ::berthwick::types::ModuleVersionDocument;
using Elems = agentinfopatchformer::Elems;

// The periodic list is sent every 5 minutes; an immediate list is sent at once and, when that
// fails, at most 3 more times, 10 seconds apart.
inline constexpr base::Duration modulePatchesSendInterval = std::chrono::minutes(5);
inline constexpr base::Duration modulePatchesImmediateSendInterval = std::chrono::seconds(10);
inline constexpr int modulePatchesImmediateSendRetryCount = 3;

// "failed to download binary": wrapped around a failed update download, the one update failure
// that leaves the module as it was.
extern const base::Error ErrDownloadingInstaller;

// This program's own service, which it never supervises.
inline constexpr const char* kOwnServiceName = "Corvel Berthwick Service";
inline constexpr const char* kOwnMacServiceName = "com.corvel.endpoint.berthwick";

// The version cache key that marks a module whose uninstall has begun; it holds the module's entry.
std::string uninstallingKey(const std::string& name);
// The version cache key that marks a module whose install or upgrade has begun; it holds the entry
// of the version being installed.
std::string installingKey(const std::string& name);

// Whether a module's service is registered with the supervisor: enabled, named, and not this
// program's own.
bool shouldRegisterWithWatchdog(const agent::servicemonitoring::Config& svc);

// The recovery poller as the handler sees it: the queue of recovery documents and the
// acknowledgement of a fully applied one by its hash.
struct RecoveryLink {
  base::Channel<::berthwick::types::RecoveryPatch> patches;
  std::function<base::Error(const std::string& hash)> ack;
};

class updater : public std::enable_shared_from_this<updater> {
 public:
  struct Parts {
    base::Context ctx;  // the handler's context
    Config cfg;
    agent::fxlog::Logger logger;
    base::Channel<Document> mvd;  // the document poller's queue
    RecoveryLink brevant;
    std::shared_ptr<agent::vault::Vault> VersionStore;
    std::shared_ptr<agent::vault::Vault> SelfUpdateStore;
    std::shared_ptr<agent::watchdog::Watchdog> watchdog;
    std::shared_ptr<Downloader> downloader;
    std::shared_ptr<::berthwick::installer::Installer> installer;
    ::berthwick::installer::IsInstalledFunc IsInstalled;  // the guarded operations' service check
    std::shared_ptr<agentinfopatchformer::ModuleVersion> moduleVersionPatchformer;
    std::string version;  // this program's own version
    std::shared_ptr<::berthwick::updater::verifier> verifier;
    std::shared_ptr<PublicKeys> publicKeyPems;  // loaded by run, read by the verifier
    base::Clock* clock = nullptr;  // the system clock when null
  };
  explicit updater(Parts p);

  // The start hook: loads the installer keys, registers the core services and starts the
  // document task, which first replays the version cache (finishing any uninstall that was cut
  // short) and then takes documents. The replay's downloads and installer runs never hold the
  // start of the hooks that follow.
  base::Error run();

  // The module operations (document task only).
  base::Error installModule(Module module);
  base::Error updateModule(Module installed, Module document);
  base::Error uninstallModule(Module installed);
  // An update of this program, through the self-update guard: from a fresh old entry, or from
  // the installed one.
  base::Error selfUpdate(const Module& entry);
  base::Error selfUpdate(const Module& old, const Module& entry);

  // Handles one document, full or partial (a recovery document: no uninstall pass), and replaces
  // the periodic sender; true when every module was handled without error. `cached`: the
  // document is the replay of the version cache.
  bool process(const Document& doc, bool partial, bool cached = false);

  // The table of installed modules (for tests: read only between documents).
  const std::map<std::string, Module>& Installed() const { return modules_; }
  // Waits for the handler's short tasks (registrations, immediate senders) to end; for every task,
  // the document task and the periodic sender included.
  bool WaitTasks(base::Duration timeout) { return shortTasks_->WaitFor(timeout); }
  bool WaitAllTasks(base::Duration timeout) { return tasks_->WaitFor(timeout); }
  bool WaitAllTasks(const base::Context& ctx) { return tasks_->Wait(ctx); }

 private:
  void initModules();
  void replayVersionCache();
  // After a failed verification, the checked file and its signature; after a failed installer
  // run, the version's install directory.
  void discardPair(const std::string& file);
  void discardVersion(const Module& module);
  // The install or upgrade mark of `module`, written before its installer runs, and its removal
  // once the outcome is known (`finished`: the cache holds the module's new entry).
  base::Error markInstalling(const Module& module);
  void clearInstalling(const Module& module, bool finished);
  // After an upgrade to `document`, whose files are `now`, the folder of the version it replaced.
  void removePreviousVersion(const Module& installed, const Module& document,
                             const types::DownloadedModuleInfo& now);
  void receiveDocuments();
  std::pair<Elems, bool> handleDocument(const Document& doc, bool partial, bool cached);
  void sendInitializingModuleStatus(const Document& doc);
  void replacePeriodicSender(Elems list);
  void startImmediateSender(Elems list);
  // One-shot tasks that offer one service to the supervisor and wait until it is taken. A
  // registration may wait for an earlier deregistration (`after`, closed once it was taken), so
  // that an upgrade's new registration is never undone by the removal of the old one.
  void offerRegistration(const agent::servicemonitoring::Config& svc,
                         std::optional<base::Channel<bool>> after = std::nullopt);
  base::Channel<bool> offerDeregistration(const std::string& name);
  base::Error storeModule(const Module& module);
  base::ZonedTime now() const;
  void Go(std::function<void()> fn, bool isShort = true);

  base::Context ctx_;
  Config cfg_;
  agent::fxlog::Logger logger_;
  base::Channel<Document> mvd_;
  RecoveryLink brevant_;
  std::map<std::string, Module> modules_;
  std::shared_ptr<agent::vault::Vault> VersionStore;
  std::shared_ptr<agent::vault::Vault> SelfUpdateStore;
  std::shared_ptr<agent::watchdog::Watchdog> watchdog_;
  std::shared_ptr<Downloader> downloader_;
  std::shared_ptr<::berthwick::installer::Installer> installer_;
  ::berthwick::installer::IsInstalledFunc IsInstalled;
  std::string os_ = "windows";
  std::shared_ptr<agentinfopatchformer::ModuleVersion> moduleVersionPatchformer_;
  std::string version_;
  std::shared_ptr<::berthwick::updater::verifier> verifier_;
  std::shared_ptr<PublicKeys> publicKeyPems_;
  std::optional<base::Context> stopFn_;  // the running periodic sender's context
  base::Clock& clock_;
  std::shared_ptr<base::WaitGroup> tasks_ = std::make_shared<base::WaitGroup>();
  std::shared_ptr<base::WaitGroup> shortTasks_ = std::make_shared<base::WaitGroup>();
};

// Builds the downloader bound to the handler's context.
using DownloaderFactory = std::function<std::shared_ptr<Downloader>(const base::Context& ctx)>;

// The wiring: derives the handler's context from the root context, builds the downloader, the
// Windows Installer runner ("msiexec", unless `installer` is given) and the handler with an empty table, and registers the start hook run
// and a stop hook that ends the handler's context.
std::shared_ptr<updater> startUpdater(const base::Context& root, wirekit::fx::Lifecycle& lc, const Config& cfg,
                                      const agent::fxlog::Logger& logger, base::Channel<Document> mvd,
                                      RecoveryLink brevant, std::shared_ptr<agent::vault::Vault> versionStore,
                                      std::shared_ptr<agent::vault::Vault> selfUpdateStore,
                                      std::shared_ptr<agent::watchdog::Watchdog> watchdog,
                                      std::shared_ptr<agentinfopatchformer::ModuleVersion> patchformer,
                                      std::string version, std::shared_ptr<::berthwick::updater::verifier> verifier,
                                      std::shared_ptr<PublicKeys> publicKeyPems,
                                      const DownloaderFactory& newDownloader,
                                      ::berthwick::installer::IsInstalledFunc IsInstalled, base::Clock& clock,
                                      std::shared_ptr<::berthwick::installer::Installer> installer = nullptr);

}  // namespace berthwick::updater
