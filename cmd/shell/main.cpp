// The shell: holds the agent's identity, keeps the cloud link and hosts the local message bus.
//
// The application is assembled by hand, group by group, in a fixed order: the order in which the
// groups register their hooks is the order of the start hooks (stop hooks run in reverse).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/shell/agentinfo/agentinfo.h"
#include "cmd/shell/build/build.h"
#include "cmd/shell/collectionhandler/collectionhandler.h"
#include "cmd/shell/httpclient/httpclient.h"
#include "cmd/shell/kestle/kestle.h"
#include "cmd/shell/loomfield/loomfield.h"
#include "cmd/shell/monitoring/monitoring.h"
#include "cmd/shell/names/names.h"
#include "cmd/shell/persistbios/persistbios.h"
#include "cmd/shell/requesthandler/requesthandler.h"
#include "cmd/shell/watchdog/watchdog.h"
#include "cmd/shell/wshandler/config.h"
#include "cmd/shell/wshandler/websocket.h"
#include "cmd/shell/wshandler/wshandler.h"
#include "cmd/shell/zeromq/zeromq.h"
#include "internal/fileconfig/fileconfig.h"
#include "internal/fxlog/fxlog.h"
#include "internal/hostname/hostname.h"
#include "internal/service/service.h"
#include "internal/setup/setup.h"
#include "internal/vault/config.h"
#include "internal/vault/osvault/osvault.h"
#include "internal/version/version.h"
#include "internal/zeromq/config.h"
#include "internal/zeromq/zeromq.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/text.h"
#include "libs/wirekit/fx/app.h"
#include "libs/wirekit/fxenv/fxenv.h"
#include "platform/facts.h"
#include "proto/schema.h"

namespace {

constexpr const char* kServiceName = "tarnway-shell";

// The configuration record: one section per component, each section's name the first word of its
// variables.
struct config {
  agent::setup::Config Setup;
  agent::vault::Config Vault;
  shell::kestle::Config Kestle;
  shell::wshandler::Config WsHandler;
  agent::zeromq::Config ZeroMQ;
  shell::collectionhandler::Config CollectionHandler;
  shell::httpclient::Config HTTPClient;
  shell::agentinfo::Config AgentInfo;
  shell::loomfield::Config Loomfield;
};

void Declare(wirekit::fxenv::Fields& f, config& c) {
  f.Record("Setup", c.Setup);
  f.Record("Vault", c.Vault);
  f.Record("Kestle", c.Kestle);
  f.Record("WsHandler", c.WsHandler);
  f.Record("ZeroMQ", c.ZeroMQ);
  f.Record("CollectionHandler", c.CollectionHandler);
  f.Record("HTTPClient", c.HTTPClient);
  f.Record("AgentInfo", c.AgentInfo);
  f.Record("Loomfield", c.Loomfield);
}

// The durations that drive a ticker or bound retries, which cannot run when they are not
// positive; the OCRA retry limit alone gives zero a meaning (retry for ever).
base::Error CheckDurations(const config& c) {
  using wirekit::fxenv::RequirePositiveDuration;
  if (c.AgentInfo.Enabled) {
    if (base::Error err = RequirePositiveDuration("AGENTINFO_SEND_PERIOD", c.AgentInfo.SendPeriod)) return err;
    if (base::Error err = RequirePositiveDuration("AGENTINFO_RETRY_PERIOD", c.AgentInfo.RetryPeriod)) return err;
  }
  if (base::Error err = RequirePositiveDuration("KESTLE_CREDS_POLLING_INTERVAL", c.Kestle.CredsPollingInterval)) {
    return err;
  }
  if (c.Kestle.MaxOcraRetryDuration < base::Duration::zero()) {
    return base::Errorf("invalid configuration: KESTLE_MAX_OCRA_RETRY_DURATION is {}; it must be 0s (no limit) or longer",
                        base::FormatDuration(c.Kestle.MaxOcraRetryDuration));
  }
  return {};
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
  shell::build::Variables variables;
  std::shared_ptr<agent::vault::OSVault> osVault;
  std::shared_ptr<shell::kestle::Tarnway> tarnway;
  std::shared_ptr<shell::wshandler::WebSocket> webSocket;
  agent::fileconfig::Providers fileconfig;
  std::shared_ptr<agent::zeromq::ZeroMq> zmq;
  std::shared_ptr<shell::requesthandler::RequestHandler> requestHandler;
  std::shared_ptr<agent::watchdog::Watchdog> watchdog;
};

// Runs every group's constructors and invocations; the first failure is held by the application
// and returned by its start.
void Assemble(wirekit::fx::App& app, Assembly& a, const std::vector<std::string>& args) {
  agent::fxlog::Module(a.logger, app);
  if (base::Error err = wirekit::fxenv::Module(a.cfg, a.service_name, args, agent::fxlog::ConsoleStderr())) {
    return app.Fail(err);
  }
  if (base::Error err = agent::zeromq::CheckConfig(a.cfg.ZeroMQ)) return app.Fail(err);
  if (base::Error err = CheckDurations(a.cfg)) return app.Fail(err);
  shell::monitoring::Module(app);
  a.logger.Infof("running version: {}", a.version);
  a.module_name = shell::names::kModuleName;
  a.variables = shell::build::Get();
  // The credential-store vault, offered to the identity's vault choice.
  a.osVault = agent::vault::osvault::NewOSVault(a.cfg.Vault, a.logger);
  // The identity: vault choice, construction, the registration attempt and the enrolment hook.
  auto contentDir = agent::setup::getContentDir(a.cfg.Setup, a.module_name);
  if (!contentDir) return app.Fail(contentDir.error());
  auto tarnway = shell::kestle::Module(
      a.root, app,
      {a.cfg.Kestle, a.cfg.Vault, a.variables, a.logger, a.osVault, *contentDir,
       agent::setup::getContentDirPrevious(a.cfg.Setup, a.module_name), agent::setup::getCommonContentDir(a.cfg.Setup)},
      a.clock);
  if (!tarnway) return app.Fail(tarnway.error());
  a.tarnway = *tarnway;
  // The hand-off of the identity to the log agent.
  shell::loomfield::Module(a.root, app, agent::setup::getCommonContentDir(a.cfg.Setup), a.logger, a.tarnway,
                           a.cfg.Loomfield, a.clock);
  // The cloud link: its queues and the hooks of its reconnect loop.
  auto webSocket = shell::wshandler::Module(a.root, app, a.variables, a.logger, a.cfg.WsHandler, a.tarnway, a.clock);
  if (!webSocket) return app.Fail(webSocket.error());
  a.webSocket = *webSocket;
  // The shared configuration file: its record and watcher; the shell never starts the watcher.
  auto files = agent::fileconfig::ShellModule(agent::setup::getCommonContentDir(a.cfg.Setup), a.logger, a.clock);
  if (!files) return app.Fail(files.error());
  a.fileconfig = *files;
  // Bus hosting: the broker of the whole agent.
  a.zmq = shell::zeromq::Module(a.root, app, a.cfg.ZeroMQ, a.logger, agent::setup::getCommonContentDir(a.cfg.Setup),
                                a.fileconfig.watcher, a.clock);
  // The BIOS report and the agent-info reporter.
  if (base::Error err = shell::persistbios::RunPersistBios(a.root, app, a.logger, a.zmq)) return app.Fail(err);
  if (base::Error err = shell::agentinfo::StartAgentInfo(a.root, app, a.cfg.AgentInfo, a.logger, a.zmq, a.clock)) {
    return app.Fail(err);
  }
  // The request router.
  auto router = shell::requesthandler::Module(a.root, app, a.logger, a.webSocket, a.zmq, a.clock);
  if (!router) return app.Fail(router.error());
  a.requestHandler = *router;
  // The HTTP client group offers a client that no component asks for.
  // The collection relay and its test document sender.
  if (base::Error err = shell::collectionhandler::Module(a.root, app, a.logger, a.zmq, a.tarnway, a.webSocket,
                                                         a.cfg.CollectionHandler, *a.requestHandler, a.clock)) {
    return app.Fail(err);
  }
  // Supervision of the module lifecycle service (the last group).
  a.watchdog = shell::watchdog::Module(a.root, app, a.logger, a.clock);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  agent::version::PrintVersion(args);

  auto logs = agent::setup::GetLogsDir(shell::names::kModuleName);
  if (!logs) {
    std::fprintf(stderr, "failed to fetch the log directory: %s\n", logs.error().Text().c_str());
    return 2;
  }
  auto logger = agent::fxlog::SetUpLogger(*logs, "shell.log", "shell.stderr.log", kServiceName);
  if (!logger) {
    std::fprintf(stderr, "failed to construct the logger: %s\n", logger.error().Text().c_str());
    return 2;
  }
  logger->Info("initializing application");

  // The wire schema's files are registered before any component runs.
  if (base::Error err = agent::proto::RegisterSchema()) logger->Errorf("failed to register the wire schema: {}", err);
  agent::hostname::SetQuery(agent::platform::HostName);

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
