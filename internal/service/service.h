// The service frame: the last step of both programs' start-up. It decides whether the service
// control manager started the process or a console did, runs the application's start hooks and
// stop hooks under fixed limits, and reports to the service control manager and the event log.
#pragma once

#include <string>

#include "internal/fxlog/logger.h"
#include "libs/base/clock.h"
#include "libs/wirekit/fx/app.h"
#include "platform/eventlog.h"

namespace agent::service {

// The limit for running all start hooks, and the one for running all stop hooks.
inline constexpr base::Duration startTimeout = std::chrono::hours(24);
inline constexpr base::Duration stopTimeout = std::chrono::seconds(30);

// Runs the application as a service or in a console and returns the process's exit status: 0
// after a stop; 1 after a failed start in a console (a service reports exit code 1 to the service
// control manager and ends with status 0).
int RunAppAsService(const std::string& name, wirekit::fx::App* app, const fxlog::Logger& logger, base::Clock& clock);

// Runs the start hooks within startTimeout (and the roll-back of a failed start within
// stopTimeout); logs "application started" or "failed to start application: %s". True on
// success. The limits run on `clock`.
bool startApp(wirekit::fx::App* app, const fxlog::Logger& logger, base::Clock& clock);
// Runs the stop hooks within stopTimeout on `clock`; logs "application stopped" or "failed to
// stop application: %s" (past the limit the text names the hook that did not finish, and the
// frame goes on as after any failed stop). True on success.
bool stopApp(wirekit::fx::App* app, const fxlog::Logger& logger, base::Clock& clock);

// The console path: start, wait for an interrupt or termination signal, stop. Returns the exit
// status (1 when the start failed).
int runAppSimple(wirekit::fx::App* app, const fxlog::Logger& logger, base::Clock& clock);

// The service path: hands the application to the service dispatcher under `name` and returns
// when the service has stopped.
int runService(const std::string& name, wirekit::fx::App* app, const fxlog::Logger& logger, base::Clock& clock);

// The event-log source of the running frame: opened by RunAppAsService before anything else
// (also in a console) and released when it returns.
extern platform::EventLog elog;

// Removes every occurrence of the source organisation's module path from an error text.
std::string StripModulePath(std::string text);

}  // namespace agent::service
