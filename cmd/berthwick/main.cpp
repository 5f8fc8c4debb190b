// berthwick: keeps the agent's modules at the versions the cloud prescribes.
//
// The application is assembled by hand, group by group, in a fixed order: the order in which the
// groups register their hooks is the order of the start hooks (stop hooks run in reverse).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/berthwick/brevant/brevant.h"
#include "cmd/berthwick/build/build.h"
#include "cmd/berthwick/consumer/consumer.h"
#include "cmd/berthwick/installer/installer.h"
#include "cmd/berthwick/monitoring/monitoring.h"
#include "cmd/berthwick/mvd/mvd.h"
#include "cmd/berthwick/names/names.h"
#include "cmd/berthwick/agentinfopatchformer/agentinfopatchformer.h"
#include "cmd/berthwick/updater/config.h"
#include "cmd/berthwick/updater/downloader.h"
#include "cmd/berthwick/updater/updater.h"
#include "cmd/berthwick/updater/vaults.h"
#include "cmd/berthwick/updater/verifier.h"
#include "cmd/berthwick/watchdog/watchdog.h"
#include "internal/fileconfig/fileconfig.h"
#include "internal/fxlog/fxlog.h"
#include "internal/service/service.h"
#include "internal/servicemonitoring/servicemonitoring.h"
#include "internal/setup/setup.h"
#include "internal/vault/config.h"
#include "internal/version/version.h"
#include "internal/zeromq/config.h"
#include "internal/zeromq/zeromq.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/wirekit/fx/app.h"
#include "libs/wirekit/fxenv/fxenv.h"
#include "platform/process.h"

namespace {

constexpr const char* kServiceName = "berthwick";

// The configuration record: one section per component, each section's name the first word of its
// variables.
struct config {
  agent::setup::Config Setup;
  berthwick::mvd::Config Mvd;
  berthwick::consumer::Config Consumer;
  berthwick::brevant::Config Brevant;
  berthwick::updater::Config Updater;
  agent::vault::Config Vault;
  agent::servicemonitoring::Config Watchdog;
  agent::zeromq::Config ZeroMQ;
};

void Declare(wirekit::fxenv::Fields& f, config& c) {
  f.Record("Setup", c.Setup);
  f.Record("Mvd", c.Mvd);
  f.Record("Consumer", c.Consumer);
  f.Record("Brevant", c.Brevant);
  f.Record("Updater", c.Updater);
  f.Record("Vault", c.Vault);
  f.Record("Watchdog", c.Watchdog);
  f.Record("ZeroMQ", c.ZeroMQ);
}

// The settings that drive a ticker, which cannot run with a period that is not positive, and
// the downloads' bounds.
base::Error CheckDurations(const config& c) {
  if (base::Error err = wirekit::fxenv::RequirePositiveDuration("MVD_POLLINGINTERVAL", c.Mvd.PollingInterval)) return err;
  if (c.Consumer.UseTestVersionDocSender) {
    if (base::Error err = wirekit::fxenv::RequirePositiveDuration("CONSUMER_TEST_VERSION_DOC_SENDER_FREQUENCY",
                                                                  c.Consumer.TestVersionDocSenderFrequency)) {
      return err;
    }
  }
  return berthwick::updater::CheckConfig(c.Updater);
}

// Everything the groups make and share, built in option order.
struct Assembly {
  agent::fxlog::Logger logger;
  base::Context root;
  // The one clock of every component: wall time for what they write and compare with documents,
  // monotonic time for their waits, periods and deadlines.
  base::Clock& clock = base::SystemClock();
  std::string service_name = kServiceName;
  agent::version::Version version = agent::version::Get();
  config cfg;
  agent::setup::types::ModuleName module_name;
  berthwick::build::Variables variables;
  agent::fileconfig::Providers fileconfig;
  std::shared_ptr<agent::zeromq::ZeroMq> zmq;
  berthwick::consumer::Provided consumer;
  berthwick::brevant::Provided brevant;
  berthwick::mvd::Provided mvd;
  // What the lifecycle handler takes documents from: the document poller's queue and the recovery
  // poller's patches and acknowledgement.
  berthwick::mvd::mvdChan mvdQueue;
  berthwick::updater::RecoveryLink recovery;
  // The supervisor (provided by the watchdog group, used by the updater's before it) and the
  // module-state patch former (provided by the updater group).
  std::shared_ptr<agent::watchdog::Watchdog> supervisor;
  std::shared_ptr<berthwick::agentinfopatchformer::ModuleVersion> patchformer;
};

// The document groups: the poller (its hooks first), the consumer, the recovery poller. The
// poller's invocation takes the consumer's queue and the recovery API, so their constructors run
// before it.
base::Error AssembleDocuments(wirekit::fx::App& app, Assembly& a) {
  auto consumer = berthwick::consumer::Provide(a.cfg.Consumer);
  if (!consumer) return consumer.error();
  a.consumer = *consumer;
  auto brevant = berthwick::brevant::Provide(a.cfg.Brevant);
  if (!brevant) return brevant.error();
  a.brevant = *brevant;

  auto mvd =
      berthwick::mvd::Module(a.root, app, a.cfg.Mvd, a.logger, a.zmq, a.consumer.consumer, a.brevant.api, a.clock);
  if (!mvd) return mvd.error();
  a.mvd = *mvd;
  berthwick::consumer::Module(a.root, app, a.logger, a.cfg.Consumer, a.consumer, a.zmq, a.clock);
  auto contentDir = agent::setup::getContentDir(a.cfg.Setup, a.module_name);
  if (!contentDir) return contentDir.error();
  return berthwick::brevant::Module(a.root, app, a.logger, a.cfg.Brevant, a.cfg.Vault, a.variables, a.version,
                                    *contentDir, agent::setup::getContentDirPrevious(a.cfg.Setup, a.module_name),
                                    a.brevant, a.clock);
}

// The updater group: the downloads' HTTP client, the installer verifier, the two vaults, the
// patch former, and the lifecycle handler's hooks.
base::Error updaterModule(wirekit::fx::App& app, Assembly& a) {
  auto contentDir = agent::setup::getContentDir(a.cfg.Setup, a.module_name);
  if (!contentDir) return contentDir.error();
  const std::string previous = agent::setup::getContentDirPrevious(a.cfg.Setup, a.module_name);
  std::shared_ptr<berthwick::updater::HTTPClient> client = berthwick::updater::NewHTTPClient();
  // The installer keys: loaded by the lifecycle handler's start hook, read by the verifier.
  auto publicKeyPems = std::make_shared<berthwick::updater::PublicKeys>();
  std::shared_ptr<berthwick::updater::verifier> verifier =
      berthwick::updater::NewVerifier(a.logger, a.variables.EnvSuffix, publicKeyPems);
  auto vaults = berthwick::updater::NewVaults(a.cfg.Updater, a.cfg.Vault, a.logger, *contentDir, previous);
  if (!vaults) return vaults.error();
  a.patchformer = berthwick::agentinfopatchformer::NewModuleVersion(a.root, a.logger, a.zmq, a.clock);
  const std::string installPath = agent::platform::JoinPath({*contentDir, a.cfg.Updater.DownloadPath});
  berthwick::updater::startUpdater(
      a.root, app, a.cfg.Updater, a.logger, a.mvdQueue, a.recovery, vaults->VersionStore, vaults->SelfUpdateStore,
      a.supervisor, a.patchformer, a.version, verifier, publicKeyPems,
      [&a, installPath, dir = *contentDir, client](const base::Context& ctx) {
        return std::make_shared<berthwick::updater::downloader>(
            ctx, a.logger, installPath, dir, a.variables.EnvSuffix, client, berthwick::updater::DefaultDownloadBases(),
            berthwick::updater::DownloadLimits{a.cfg.Updater.MaxInstallerSize, a.cfg.Updater.DownloadStallTimeout,
                                               a.cfg.Updater.DownloadLowSpeedLimit, &a.clock});
      },
      berthwick::installer::IsInstalledFn, a.clock);
  return {};
}

// Runs every group's constructors and invocations; the first failure is held by the application
// and returned by its start.
void Assemble(wirekit::fx::App& app, Assembly& a, const std::vector<std::string>& args) {
  agent::fxlog::Module(a.logger, app);
  if (base::Error err = wirekit::fxenv::Module(a.cfg, a.service_name, args, agent::fxlog::ConsoleStderr())) {
    return app.Fail(err);
  }
  if (base::Error err = agent::zeromq::CheckConfig(a.cfg.ZeroMQ)) return app.Fail(err);
  if (base::Error err = CheckDurations(a.cfg)) return app.Fail(err);
  berthwick::monitoring::Module(app);
  a.logger.Infof("running version: {}", a.version);
  a.module_name = berthwick::names::kModuleName;
  a.variables = berthwick::build::Get();
  // The shared configuration file: its record, and the watcher with its hooks.
  const agent::setup::CommonContentDir common = agent::setup::getCommonContentDir(a.cfg.Setup);
  auto files = agent::fileconfig::Module(a.root, app, common, a.logger, a.clock);
  if (!files) return app.Fail(files.error());
  a.fileconfig = *files;
  // The bus facade (provided by the mvd group), reading the broker's port through the watcher.
  a.zmq = agent::zeromq::NewZeroMQ(a.cfg.ZeroMQ, a.logger, common, a.fileconfig.watcher, a.clock);
  if (base::Error err = AssembleDocuments(app, a)) return app.Fail(err);
  // The lifecycle handler takes full documents from the poller and recovery patches from the
  // recovery poller, which it acknowledges by their hash.
  a.mvdQueue = a.mvd.updateChan;
  a.recovery = {a.brevant.api->ReceivePatch(),
                [api = a.brevant.api](const std::string& hash) { return api->AckPatch(hash); }};
  // The updater group, and the watchdog group whose supervisor it registers services with.
  a.supervisor = berthwick::watchdog::NewWatchdog(a.root, a.logger, a.clock);
  if (base::Error err = updaterModule(app, a)) return app.Fail(err);
  berthwick::watchdog::startWatchdog(a.root, app, a.logger, a.zmq, a.supervisor, a.patchformer);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  agent::version::PrintVersion(args);

  auto logs = agent::setup::GetLogsDir(berthwick::names::kModuleName);
  if (!logs) {
    std::fprintf(stderr, "failed to fetch the log directory: %s\n", logs.error().Text().c_str());
    return 2;
  }
  auto logger = agent::fxlog::SetUpLogger(*logs, "berthwick.log", "berthwick.stderr.log", kServiceName);
  if (!logger) {
    std::fprintf(stderr, "failed to construct the logger: %s\n", logger.error().Text().c_str());
    return 2;
  }
  logger->Info("initializing application");

  Assembly a;
  a.logger = *logger;
  a.root = base::Context::WithCancel(base::Context::Background());
  wirekit::fx::App app;
  Assemble(app, a, args);

  int status = agent::service::RunAppAsService(kServiceName, &app, a.logger, a.clock);
  a.root.Cancel();
  // Tasks bound to the root context end with the process, as they would on Windows: no static
  // destructor runs under a task that is still finishing.
  a.logger.Sync();
  std::fflush(nullptr);
  std::_Exit(status);
}
