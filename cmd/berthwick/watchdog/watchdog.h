// berthwick's service supervisor and its two uses: every supervision cycle's service statuses go to
// the cloud as a module-state patch that also reports berthwick itself as running, and a bus worker
// kept connected to the shell's broker restarts the shell's service when the broker stays silent.
#pragma once

#include <memory>

#include "cmd/berthwick/agentinfopatchformer/agentinfopatchformer.h"
#include "internal/fxlog/logger.h"
#include "internal/watchdog/watchdog.h"
#include "internal/zeromq/zeromq.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/waitgroup.h"
#include "libs/wirekit/fx/app.h"

namespace berthwick::watchdog {

// The supervision period.
inline constexpr base::Duration kPeriod = std::chrono::seconds(30);
// The bus service whose worker watches the broker.
inline constexpr const char* kMonitoringService = "agent-berthwick-shell-zmq-monitoring";
// The service hosting the broker, and the least time between two restarts of it.
inline constexpr const char* kShellServiceName = "Corvel Wayfield";
inline constexpr base::Duration kShellRestartInterval = std::chrono::seconds(300);
// berthwick's own row in every status patch.
inline constexpr const char* kOwnModuleName = "Berthwick";
inline constexpr const char* kOwnServiceStatus = "running";

struct Handler {
  base::Context ctx;  // a child of the root context, ended by the stop hook
  agent::fxlog::Logger logger;
  agent::zeromq::RequestQueue watchdogChannel;  // closed: nobody reads it, its worker drops each request at once
  std::shared_ptr<agent::watchdog::Watchdog> watchdog;
  std::shared_ptr<agent::zeromq::ZeroMq> zmq;
  std::shared_ptr<agentinfopatchformer::ModuleVersion> patchformer;
  // The hook's tasks: its stop waits for them.
  std::shared_ptr<base::WaitGroup> tasks = std::make_shared<base::WaitGroup>();
};

// The supervisor of the process, bound to the root context.
std::shared_ptr<agent::watchdog::Watchdog> NewWatchdog(const base::Context& root, const agent::fxlog::Logger& logger,
                                                       base::Clock& clock);

// Registers the hook: start runs the reporter (with the supervisor's loop) and then the monitoring
// worker; stop ends both and returns once they have ended (the supervisor's loop lives until the
// root context ends: the supervisor's WaitStopped waits for it).
void startWatchdog(const base::Context& root, wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger,
                   std::shared_ptr<agent::zeromq::ZeroMq> zmq, std::shared_ptr<agent::watchdog::Watchdog> watchdog,
                   std::shared_ptr<agentinfopatchformer::ModuleVersion> patchformer);

// One cycle's statuses as a patch: each status addressed by its module key, then berthwick's row.
void processStatuses(const Handler& h, const std::vector<agent::watchdog::ServiceStatus>& statuses);

// The setting that lets the monitoring worker restart the shell's service.
agent::zeromq::BrokerWatchdogConfig ShellBrokerWatchdog(std::shared_ptr<agent::watchdog::Watchdog> watchdog);

}  // namespace berthwick::watchdog
