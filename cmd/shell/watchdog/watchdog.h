// The shell's supervision of the module lifecycle service: keeps "Corvel Berthwick Service"
// running through the service watchdog.
#pragma once

#include <memory>

#include "internal/fxlog/logger.h"
#include "internal/servicemonitoring/servicemonitoring.h"
#include "internal/watchdog/watchdog.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/waitgroup.h"
#include "libs/wirekit/fx/app.h"

namespace shell::watchdog {

inline constexpr const char* kBerthwickServiceName = "Corvel Berthwick Service";
inline constexpr const char* kBerthwickDisplayName = "Berthwick";
// The supervision period.
inline constexpr base::Duration kPeriod = std::chrono::seconds(30);

struct Handler {
  base::Context ctx;  // a child of the root context, ended by the stop hook
  agent::fxlog::Logger logger;
  std::shared_ptr<agent::watchdog::Watchdog> watchdog;
  // The hook's tasks: its stop waits for them.
  std::shared_ptr<base::WaitGroup> tasks = std::make_shared<base::WaitGroup>();
};

// The group: provides the supervisor (NewWatchdog, bound to the root context) and invokes
// startWatchdog.
std::shared_ptr<agent::watchdog::Watchdog> Module(const base::Context& root, wirekit::fx::Lifecycle& lc,
                                                  const agent::fxlog::Logger& logger, base::Clock& clock);

// Registers the hook: start runs the supervisor's loop and the status drain, then registers the
// berthwick service; stop ends the drain and the registration and returns once they have ended
// (the supervisor's loop lives until the root context ends: the supervisor's WaitStopped waits
// for it).
void startWatchdog(const base::Context& root, wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger,
                   std::shared_ptr<agent::watchdog::Watchdog> watchdog);

// The record of the berthwick service: its name and display name, every other field empty.
agent::servicemonitoring::Config BerthwickRecord();

}  // namespace shell::watchdog
