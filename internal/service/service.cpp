/*
 * Starts and stops an application under time limits and chooses between the console and the
 * service path. RunAppAsService opens the event log, asks the platform how the process was
 * started, and hands over to runService or runAppSimple. Both paths come back to startApp and
 * stopApp, which log the outcome and reduce it to a bool.
 */
#include "internal/service/service.h"

#include <cstdio>
#include <cstdlib>

#include "internal/winlogger/winlogger.h"
#include "platform/process.h"

namespace agent::service {

namespace {
constexpr std::string_view kModulePath = "github.com/corvelnetworks";
}  // namespace

platform::EventLog elog;

// Searching resumes where the last match was cut out. The slash after the module path is kept, so
// a package under it reads "/agent/x".
std::string StripModulePath(std::string text) {
  for (size_t pos = text.find(kModulePath); pos != std::string::npos; pos = text.find(kModulePath, pos)) {
    text.erase(pos, kModulePath.size());
  }
  return text;
}

bool startApp(wirekit::fx::App* app, const fxlog::Logger& logger, base::Clock& clock) {
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), startTimeout, clock);
  logger.Info("starting application");
  base::Error err = app->Start(ctx, clock, stopTimeout);
  ctx.Cancel();
  if (err) {
    logger.Errorf("failed to start application: {}", StripModulePath(err.Text()));
    return false;
  }
  logger.Info("application started");
  return true;
}

bool stopApp(wirekit::fx::App* app, const fxlog::Logger& logger, base::Clock& clock) {
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), stopTimeout, clock);
  logger.Info("stopping application");
  // A null application has nothing to stop, so this counts as success.
  if (app == nullptr) {
    logger.Warn("app was not initialized");
    return true;
  }
  base::Error err = app->Stop(ctx);
  ctx.Cancel();
  if (err) {
    logger.Errorf("failed to stop application: {}", StripModulePath(err.Text()));
    return false;
  }
  logger.Info("application stopped");
  return true;
}

int runAppSimple(wirekit::fx::App* app, const fxlog::Logger& logger, base::Clock& clock) {
  if (!startApp(app, logger, clock)) return 1;
  platform::CatchTerminationSignals();
  logger.Info("waiting for signal");
  std::string sig = platform::WaitForTerminationSignal();
  logger.Infof("got signal: {}", sig);
  // The result is dropped on purpose of the exit status: a failed stop has been logged by stopApp,
  // and the console run still ends with 0.
  stopApp(app, logger, clock);
  return 0;
}

int RunAppAsService(const std::string& name, wirekit::fx::App* app, const fxlog::Logger& logger, base::Clock& clock) {
  elog = winlogger::New(name);
  // The destructor runs after the return expression has been evaluated, so runService can still
  // write its closing event before the log is released.
  struct ReleaseEventLog {
    ~ReleaseEventLog() { elog.Close(); }
  } release;
  auto is_service = platform::IsWindowsService();
  if (!is_service) {
    std::fprintf(stderr, "failed to determine if we are running in a service: %s\n", is_service.error().Text().c_str());
    std::exit(1);
  }
  if (*is_service) return runService(name, app, logger, clock);
  return runAppSimple(app, logger, clock);
}

}  // namespace agent::service
