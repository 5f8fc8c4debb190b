// The handler's start hook and document task: validation, the per-module decisions, the uninstall
// pass of full documents, and the patch senders.
#include <set>

#include "cmd/berthwick/updater/selfupdate.h"
#include "cmd/berthwick/updater/updater.h"
#include "cmd/berthwick/updater/vaults.h"
#include "libs/base/cut.h"
#include "libs/base/select.h"
#include "libs/base/thread.h"
#include "libs/base/timer.h"

namespace berthwick::updater {

namespace mvtypes = ::berthwick::types;

// A null clock in the parts selects the system clock; a clock that is passed in is used through
// the pointer's target.
updater::updater(Parts p)
    : ctx_(std::move(p.ctx)),
      cfg_(std::move(p.cfg)),
      logger_(std::move(p.logger)),
      mvd_(std::move(p.mvd)),
      brevant_(std::move(p.brevant)),
      VersionStore(std::move(p.VersionStore)),
      SelfUpdateStore(std::move(p.SelfUpdateStore)),
      watchdog_(std::move(p.watchdog)),
      downloader_(std::move(p.downloader)),
      installer_(std::move(p.installer)),
      IsInstalled(std::move(p.IsInstalled)),
      moduleVersionPatchformer_(std::move(p.moduleVersionPatchformer)),
      version_(std::move(p.version)),
      verifier_(std::move(p.verifier)),
      publicKeyPems_(std::move(p.publicKeyPems)),
      clock_(p.clock ? *p.clock : base::SystemClock()) {}

base::ZonedTime updater::now() const { return base::InLocalZone(clock_.Now()); }

// Runs fn on a detached thread that the stop hook can still wait for. Both counts are raised
// before the thread starts, so a waiter cannot see zero while a task is about to begin. The thread
// holds its own copies of the group pointers. Tasks that last as long as the handler pass false,
// which keeps them out of shortTasks_.
void updater::Go(std::function<void()> fn, bool isShort) {
  tasks_->Add();
  std::shared_ptr<base::WaitGroup> group = isShort ? shortTasks_ : nullptr;
  if (group) group->Add();
  base::StartDetached([fn = std::move(fn), tasks = tasks_, group] {
    fn();
    if (group) group->Done();
    tasks->Done();
  });
}

void updater::offerRegistration(const agent::servicemonitoring::Config& svc,
                                std::optional<base::Channel<bool>> after) {
  // Waits until the supervisor takes it; a stop of the handler ends the wait.
  Go([w = watchdog_, ctx = ctx_, svc, after] {
    // Orders this registration behind an earlier deregistration, which runs on a thread of its own
    // and would otherwise race with it. The result is ignored because the channel carries no
    // value: its closing is the signal.
    if (after) (void)after->Recv(ctx);
    w->Register().Send(ctx, std::vector<agent::servicemonitoring::Config>{svc});
  });
}

// Returns at once. The channel closes when the send is over, and can be given to offerRegistration
// as its `after`, so that a service is removed before it is registered anew.
base::Channel<bool> updater::offerDeregistration(const std::string& name) {
  base::Channel<bool> taken;
  Go([w = watchdog_, ctx = ctx_, name, taken] {
    w->Deregister().Send(ctx, std::vector<std::string>{name});
    taken.Close();
  });
  return taken;
}

// The keys are loaded before anything is started, so a failure here fails the start hook with no
// task left running.
base::Error updater::run() {
  if (base::Error err = loadPublicKeys(logger_, *publicKeyPems_)) {
    return base::Wrapf("unable to initialize the updater: {}", base::Wrapf("failed to load public key: {}", err));
  }
  // Only queues a task, so the start hook does not wait for the watchdog to take the core
  // services.
  initModules();
  // The replay runs first on the document task rather than here: its downloads and installer
  // runs may take long, and the hooks after this one (the status reporter, broker monitoring)
  // must start regardless. Documents that arrive meanwhile wait in their queues, as they would.
  Go([self = shared_from_this()] {
    // Replay and receive loop share one task, one after the other, so they never process two
    // documents at the same time. The captured shared pointer keeps the updater alive until the
    // loop ends.
    self->replayVersionCache();
    self->receiveDocuments();
  }, false);
  return {};
}

// Gathers the core modules' services, leaving out disabled ones, and registers them in a single
// send. The send sits in a task because it waits for the watchdog to receive it.
void updater::initModules() {
  std::vector<agent::servicemonitoring::Config> core;
  for (auto [name, row] : mvtypes::coreModules()) {
    agent::servicemonitoring::Config svc = row.WatchdogConfig();
    if (!svc.Disabled) core.push_back(svc);
  }
  Go([w = watchdog_, ctx = ctx_, logger = logger_, core] {
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (const auto& c : core) names.push_back(agent::servicemonitoring::ConfigToJson(c));
    logger.Infof("registering core services with the watchdog: {}", names.dump());
    w->Register().Send(ctx, core);
  });
}

// Brings the machine back to the cached state after a restart. Uninstall marks are settled first,
// then install marks, and each outcome is written into the cached document before that document
// goes through process as a full one.
void updater::replayVersionCache() {
  Document doc = loadModuleVersionDocument(*VersionStore, logger_);
  // A module whose uninstall had begun is uninstalled, not installed again; one whose uninstall
  // fails again stays in the table, for the next full document to retry.
  Elems immediate;
  // Kept aside until process has returned. These modules are no longer in the document, so if they
  // were in the table earlier, the full pass would try to uninstall them a second time straight
  // away.
  std::vector<Module> stillInstalled;
  // The entry a mark holds, when there is one.
  auto markOf = [&](const std::string& key, const std::string& name) -> std::optional<Module> {
    // A missing mark is the normal case and passes silently. Other read errors and undecodable
    // entries are logged and then count as no mark, which leaves the module to the cached
    // document.
    base::Result<std::string> marked = VersionStore->Get(key);
    if (!marked) {
      if (!base::Is(marked.error(), agent::vault::ErrMissingVaultData)) {
        logger_.Error("failed to retrieve version info", {{"module", name}, {"error", marked.error()}});
      }
      return std::nullopt;
    }
    base::Result<Module> entry = mvtypes::DecodeModule(*marked);
    if (!entry) {
      logger_.Error("failed to unmarshal version info", {{"module", name}, {"error", entry.error()}});
      return std::nullopt;
    }
    return *entry;
  };
  for (const std::string& name : mvtypes::KnownModuleNames()) {
    std::optional<Module> entry = markOf(uninstallingKey(name), name);
    if (!entry) continue;
    // Taken out before the attempt, so that process does not install the module again whether the
    // uninstall succeeds or fails.
    std::erase_if(doc.Modules, [&](const Module& m) { return m.Name == name; });
    logger_.Info("finishing an interrupted uninstall", {{"module", name}});
    if (base::Error err = uninstallModule(*entry)) {
      logger_.Error("failed to uninstall module", {{"module", name}, {"error", err}});
      stillInstalled.push_back(*entry);
      continue;
    }
    immediate = moduleVersionPatchformer_->AddModuleUninstalledPatchesWithoutVersion(*entry, now(), std::move(immediate));
  }
  // A module whose install or upgrade had begun is installed or upgraded again: its installer may
  // have run to its end, or not at all. One that fails again is replayed as the cache holds it.
  for (const std::string& name : mvtypes::KnownModuleNames()) {
    std::optional<Module> entry = markOf(installingKey(name), name);
    if (!entry) continue;
    auto cached = std::find_if(doc.Modules.begin(), doc.Modules.end(), [&](const Module& m) { return m.Name == name; });
    logger_.Info("finishing an interrupted install", {{"module", name}, {"version", entry->Version}});
    // An upgrade needs a cached entry with another version. Cached 1.2 and marked 1.3 gives
    // updateModule from 1.2 to 1.3; cached 1.3 and marked 1.3, or nothing cached, gives
    // installModule of 1.3.
    base::Error err = cached != doc.Modules.end() && cached->Version != entry->Version ? updateModule(*cached, *entry)
                                                                                      : installModule(*entry);
    if (err) {
      logger_.Error("failed to install module", {{"module", name}, {"error", err}});
      continue;
    }
    // The document must carry the version just installed. With the old entry left in place,
    // process would take the module back to the cached version.
    if (cached != doc.Modules.end()) {
      *cached = *entry;
    } else {
      doc.Modules.push_back(*entry);
    }
    immediate = moduleVersionPatchformer_->AddModuleInstalledPatchesWithoutVersion(*entry, now(), std::move(immediate));
  }
  if (!immediate.empty()) startImmediateSender(std::move(immediate));
  (void)process(doc, false, true);
  for (Module& m : stillInstalled) modules_[m.Name] = std::move(m);
}

void updater::receiveDocuments() {
  // Local copies, because a closed channel is replaced by an empty one below and the members
  // should keep theirs.
  base::Channel<mvtypes::RecoveryPatch> patches = brevant_.patches;
  base::Channel<Document> docs = mvd_;
  for (bool done = false; !done;) {
    base::Select()
        .Done(ctx_,
              [&] {
                logger_.Info("stopping document handler");
                done = true;
              })
        .Recv(patches,
              [&](std::optional<mvtypes::RecoveryPatch> patch) {
                if (!patch) {
                  // Swapping the closed channel out keeps the select from choosing it again on
                  // each turn, while the other channel goes on being served.
                  patches = base::Channel<mvtypes::RecoveryPatch>();  // closed: nothing more comes
                  return;
                }
                logger_.Info("received a brevant patch to handle");
                // A patch is partial: modules it does not list are left alone. The acknowledgement
                // is sent only when every step succeeded, and a failure to send it is just logged.
                if (process(patch->Document, true)) {
                  if (base::Error err = brevant_.ack(patch->Hash)) logger_.Errorf("failed to ACK brevant patch: {}", err);
                } else {
                  logger_.Error("encountered at least one error handling the brevant patch; not sending ACK");
                }
              })
        .Recv(docs,
              [&](std::optional<Document> doc) {
                if (!doc) {
                  docs = base::Channel<Document>();
                  return;
                }
                logger_.Info("updater received an mvd to handle");
                // Only the newest of the documents waiting is handled.
                while (std::optional<Document> next = docs.TryRecv()) {
                  // With A in hand and B and C waiting, B replaces A and C replaces B, so only C
                  // is processed. Skipping is possible because these documents are full: each one
                  // states the whole set of modules.
                  logger_.Info("updater received another module version document to process: " + mvtypes::Encode(*next));
                  logger_.Warn("throwing away old doc: " + mvtypes::Encode(*doc));
                  doc = std::move(next);
                }
                (void)process(*doc, false);
              })
        .Wait();
  }
}

// Handles one document, then replaces the periodic report with its result. The core modules are
// added with this program's own version. A document that fails validation yields an empty list, so
// the report then holds the core modules alone. The return value decides on the acknowledgement of
// a patch; `cached` affects only the log level of a validation failure.
bool updater::process(const Document& doc, bool partial, bool cached) {
  auto [list, success] = handleDocument(doc, partial, cached);
  for (const auto& [name, row] : mvtypes::coreModules()) {
    list = moduleVersionPatchformer_->AddModuleStillInstalledPatches(name, version_, std::move(list));
  }
  replacePeriodicSender(std::move(list));
  return success;
}

// Announces modules that the table does not hold yet, before the slow install work begins.
// Upgrades get no such status. A failed send is logged and does not hold up the installs.
void updater::sendInitializingModuleStatus(const Document& doc) {
  Elems list;
  for (const Module& m : doc.Modules) {
    if (auto key = mvtypes::getVaultKeyForModule(m.Name); !key) {
      logger_.Error("unknown module name", {{"module", m.Name}, {"error", key.error()}});
      continue;
    }
    if (!modules_.count(m.Name)) list = moduleVersionPatchformer_->AddModuleInitializingPatch(m, now(), std::move(list));
  }
  if (base::Error err = moduleVersionPatchformer_->Send(std::move(list))) {
    logger_.Errorf("failed to patch the initializing agent module to the collection: {}", err);
  }
}

std::pair<Elems, bool> updater::handleDocument(const Document& doc, bool partial, bool cached) {
  // Returns before any module is touched, so an invalid document cannot reach the uninstall pass
  // and empty the machine.
  if (base::Error err = mvtypes::validateDocument(doc)) {
    // A fresh machine's cache holds nothing to replay: that is its normal state, not a fault.
    const bool nothingCached = cached && doc.Modules.empty();
    logger_.Log(nothingCached ? agent::fxlog::Level::kInfo : agent::fxlog::Level::kError, "document validation failed",
                {{"error", base::CutText(err.Text())}});
    logger_.Debugf("errors: {}", err);
    return {{}, false};
  }
  sendInitializingModuleStatus(doc);
  auto& pf = *moduleVersionPatchformer_;
  bool success = true;
  Elems periodic, immediate;
  for (const Module& m : doc.Modules) {
    // One bad name does not stop the others: the loop goes on, and the failure shows in the
    // returned flag.
    if (auto key = mvtypes::getVaultKeyForModule(m.Name); !key) {
      logger_.Error("unknown module name", {{"module", m.Name}, {"error", key.error()}});
      success = false;
      continue;
    }
    auto it = modules_.find(m.Name);
    // Versions are compared for equality only, so a lower version in the document is carried out
    // as an update too.
    if (it != modules_.end() && it->second.Version == m.Version) {
      logger_.Debug("No version change. Not performing any operation.", {{"module", m.Name}, {"version", m.Version}});
      periodic = pf.AddModuleStillInstalledPatches(m.Name, m.Version, std::move(periodic));
      continue;
    }
    if (it != modules_.end()) {
      // A copy, since the update may change the table entry, while the failure reports below still
      // need the module as it was.
      const Module installed = it->second;
      // An update of this program passes the self-update guard also when the table holds it.
      base::Error err = m.Name == mvtypes::kBerthwick ? selfUpdate(installed, m) : updateModule(installed, m);
      if (err) {
        logger_.Error("failed to update module", {{"error", err}});
        success = false;
        // A failed download or a refusal by the self-update guard is reported as the old module
        // still in place. After any other error the state of the module is reported as unknown.
        periodic = base::Is(err, ErrDownloadingInstaller) || base::Is(err, errSelfUpdateBuffer)
                       ? pf.LastInstallationChangeFailedAndModuleRemainsUnchanged(installed, std::move(periodic))
                       : pf.AddUpdateFailedAndNowEverythingIsUnknownPatches(installed, std::move(periodic));
        continue;
      }
    } else if (base::Error err = installModule(m)) {
      logger_.Error("failed to install module", {{"error", err}});
      success = false;
      periodic = m.Name == mvtypes::kBerthwick
                     ? pf.LastInstallationChangeFailedAndModuleRemainsUnchanged(m, std::move(periodic))
                     : pf.AddNewModuleInstallationFailedPatches(m, std::move(periodic));
      continue;
    }
    // Success is reported twice: with the version in the list that is repeated, and without it in
    // the list that is sent right away.
    periodic = pf.AddModuleInstalledPatches(m, now(), std::move(periodic));
    immediate = pf.AddModuleInstalledPatchesWithoutVersion(m, now(), std::move(immediate));
  }
  if (!partial) {
    std::set<std::string> listed;
    // Holds every name in the document, also those whose install or update just failed, so that a
    // failed update is not followed by an uninstall. With a and b in the table and only b listed,
    // a is removed.
    for (const Module& m : doc.Modules) listed.insert(m.Name);
    // A copy of the table: an uninstall removes its own entry while the walk goes on.
    const std::map<std::string, Module> installed = modules_;
    for (const auto& [name, entry] : installed) {
      if (listed.count(name)) continue;
      if (base::Error err = uninstallModule(entry)) {
        logger_.Error("failed to uninstall module", {{"module", name}, {"error", err}});
        success = false;
        // The entry is reported as unchanged, and the pass goes on to the next module.
        periodic = pf.LastInstallationChangeFailedAndModuleRemainsUnchanged(entry, std::move(periodic));
        continue;
      }
      periodic = pf.AddModuleUninstalledPatches(entry, now(), std::move(periodic));
      immediate = pf.AddModuleUninstalledPatchesWithoutVersion(entry, now(), std::move(immediate));
    }
  }
  if (!immediate.empty()) startImmediateSender(std::move(immediate));
  return {std::move(periodic), success};
}

// Repeats the list at each tick until the next document, or the end of the handler, stops it. A
// failed send is only logged, as the next tick sends the same list again.
void updater::replacePeriodicSender(Elems list) {
  if (stopFn_) stopFn_->Cancel();
  // Its own context: the next document ends this sender, and so does the end of the handler.
  base::Context sender = base::Context::WithCancel(base::Context::Background());
  stopFn_ = sender;
  Go([sender, ctx = ctx_, pf = moduleVersionPatchformer_, logger = logger_, clock = &clock_, list = std::move(list)] {
    base::Ticker ticker(*clock, modulePatchesSendInterval);
    for (bool done = false; !done;) {
      // The ticker goes first: once the line is written, this sender has no timer left.
      auto stop = [&] {
        ticker.Stop();
        logger.Info("stopping patch sender");
        done = true;
      };
      base::Select()
          .Done(sender, stop)
          .Done(ctx, stop)
          .Recv(ticker.C(),
                [&](std::optional<base::TimePoint>) {
                  if (base::Error err = pf->Send(list)) {
                    logger.Errorf("failed to patch the agent module information to the collection: {}", err);
                  }
                })
          .Wait();
    }
  }, false);
}

// Sends the list once, with retries, in a task of its own, so that document handling does not wait
// for it.
void updater::startImmediateSender(Elems list) {
  // The attempt under way is finished when a stop follows; the retries end with the handler.
  Go([ctx = ctx_, pf = moduleVersionPatchformer_, logger = logger_, clock = &clock_, list = std::move(list)] {
    for (int attempt = 0;; ++attempt) {
      base::Error err = pf->Send(list);
      if (!err) return;
      // The count is of retries, not sends: a value of 3 would allow attempts 0 to 3, four sends
      // with three pauses between them.
      if (attempt == modulePatchesImmediateSendRetryCount) {
        logger.Errorf("failed to patch the status agent module to the collection: {}", err);
        return;
      }
      // A false result means the context ended during the pause, and the remaining retries are
      // dropped.
      if (!base::Sleep(ctx, modulePatchesImmediateSendInterval, *clock)) return;
    }
  });
}

}  // namespace berthwick::updater

namespace berthwick::updater {

// Builds the updater and ties it to the lifecycle. No work begins here: the tasks start when the
// hook calls run. The hook's captures share ownership of the updater with the caller.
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
                                      std::shared_ptr<::berthwick::installer::Installer> installer) {
  if (!installer) installer = installer::NewInstaller(installer::kInstallerCmd, logger);
  // A context of its own, below root, lets the stop hook end the updater and its downloader
  // without cancelling root for others.
  base::Context ctx = base::Context::WithCancel(root);
  auto u = std::make_shared<updater>(updater::Parts{
      ctx, cfg, logger, std::move(mvd), std::move(brevant), std::move(versionStore), std::move(selfUpdateStore),
      std::move(watchdog), newDownloader(ctx), std::move(installer), std::move(IsInstalled),
      std::move(patchformer), std::move(version), std::move(verifier), std::move(publicKeyPems), &clock});
  lc.Append(wirekit::fx::Hook{
      "updater",
      [u](const base::Context&) { return u->run(); },
      // Returns once the handler's tasks have ended (or its own time is up).
      [ctx, u](const base::Context& stop) -> base::Error {
        // The cancel must come before the wait: the receive loop and the periodic sender run until
        // the context ends, so waiting first would use up the whole stop time.
        ctx.Cancel();
        if (!u->WaitAllTasks(stop)) return base::Error::New("the lifecycle handler's tasks did not end in time");
        return {};
      },
  });
  return u;
}

}  // namespace berthwick::updater
