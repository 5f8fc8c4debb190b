/*
 * Runs the application under the service control manager. runService gives a windowsService to the
 * dispatcher, which drives Execute through two channels: control requests come in, status reports
 * go out. Execute runs the start hooks on a thread of their own and reports running at once, then
 * handles one event per turn, either a failed start or a control request, until one of them yields
 * an exit code.
 */
#include <cstdlib>

#include <fmt/format.h>

#include "internal/service/service.h"
#include "internal/service/windows_service.h"
#include "libs/base/select.h"

namespace agent::service {

using platform::ChangeRequest;
using platform::ServiceStatus;

namespace {
// Every event of the frame carries this identifier.
constexpr uint32_t kEventId = 1;
// Tells the service control manager which controls to deliver. Interrogate needs no bit here, as
// it is always delivered.
constexpr uint32_t kAcceptedWhileRunning =
    platform::kAcceptStop | platform::kAcceptShutdown | platform::kAcceptPowerEvent;
}  // namespace

const std::map<uint32_t, std::string> pbtEventMap = {
    {10, "PBT_APMPOWERSTATUSCHANGE"}, {18, "PBT_APMRESUMEAUTOMATIC"},  {7, "PBT_APMRESUMESUSPEND"},
    {4, "PBT_APMSUSPEND"},            {0x8013, "PBT_POWERSETTINGCHANGE"},
};

std::string PowerEventName(uint32_t event_type) {
  auto it = pbtEventMap.find(event_type);
  if (it != pbtEventMap.end()) return it->second;
  return fmt::format("unknown event ({})", event_type);
}

std::string FormatChangeRequest(const ChangeRequest& c) {
  const ServiceStatus& s = c.CurrentStatus;
  // Doubled braces print as literal ones, so a request comes out like {200 7 0 {4 69 1 2 3 5 6}
  // 0}, with the status nested inside.
  return fmt::format("{{{} {} {} {{{} {} {} {} {} {} {}}} {}}}", c.Cmd, c.EventType, c.EventData, s.State, s.Accepts,
                     s.CheckPoint, s.WaitHint, s.ProcessId, s.Win32ExitCode, s.ServiceSpecificExitCode, c.Context);
}

windowsService::~windowsService() {
  // Destroying a joinable std::thread terminates the process, and joining could block for as long
  // as a start hook does, so a start still under way is let go.
  if (start_task_.joinable()) start_task_.detach();
}

void windowsService::JoinStartTask() {
  if (start_task_.joinable()) start_task_.join();
}

platform::ServiceHandler::ExitCode windowsService::Execute(const std::vector<std::string>&,
                                                           const base::Channel<ChangeRequest>& requests,
                                                           const base::Channel<ServiceStatus>& changes) {
  changes.Send(ServiceStatus{.State = platform::kServiceStartPending});

  // Room for one entry lets the start thread leave its failure here without waiting for the loop
  // below to receive it.
  base::Channel<bool> start_failed(1);
  wirekit::fx::App* app = app_;
  fxlog::Logger logger = logger_;
  // Nothing is captured through this, because the thread may outlive the handler when a stop
  // arrives during a long start. The application and the clock are still used by pointer and
  // reference, so they must outlive the thread.
  start_task_ = std::thread([app, logger, start_failed, &clock = clock_] {
    if (!startApp(app, logger, clock)) {
      if (!start_failed.TrySend(true)) std::_Exit(1);
    }
  });

  // Event-log entries are the frame's report of last resort: one the log refuses has nowhere
  // further to go.
  (void)elog_.Info(kEventId, fmt::format("Started {} service", name_));
  // Sent without waiting for the start hooks, which may take up to startTimeout; a stop can
  // therefore be served while they are still running.
  changes.Send(ServiceStatus{.State = platform::kServiceRunning, .Accepts = kAcceptedWhileRunning});

  for (;;) {
    // Stays empty after interrogate, power and unknown requests, which keeps the loop going.
    std::optional<ExitCode> result;
    base::Select()
        .Recv(start_failed,
              [&](std::optional<bool>) {
                // stopApp is not called on this path: App::Start has already rolled back the hooks
                // that had started.
                changes.Send(ServiceStatus{.State = platform::kServiceStopPending});
                result = ExitCode{false, 1};
              })
        .Recv(requests,
              [&](std::optional<ChangeRequest> c) {
                // A dispatcher that has gone away asks for nothing more: treat it as a stop.
                uint32_t cmd = c ? c->Cmd : platform::kControlStop;
                switch (cmd) {
                  case platform::kControlStop:
                  case platform::kControlShutdown:
                    logger_.Info("Got stop or shutdown signal");
                    // Reported before stopApp, since the stop hooks may run for up to stopTimeout
                    // and the manager should see the stop under way meanwhile.
                    changes.Send(ServiceStatus{.State = platform::kServiceStopPending});
                    stopApp(app_, logger_, clock_);
                    result = ExitCode{false, 0};
                    break;
                  case platform::kControlInterrogate:
                    // Reading c is valid in this and the following cases, because an empty request
                    // was turned into a stop above.
                    changes.Send(c->CurrentStatus);
                    break;
                  case platform::kControlPowerEvent:
                    logger_.Infof("Received SERVICE_CONTROL_POWEREVENT: {}", PowerEventName(c->EventType));
                    break;
                  default:
                    (void)elog_.Error(kEventId, fmt::format("unexpected control request #{}", FormatChangeRequest(*c)));
                    break;
                }
              })
        .Wait();
    if (result) return *result;
  }
}

// Returns 0 even when the dispatcher fails, which goes to the event log. A failed start reaches
// the service control manager through the exit code of Execute.
int runService(const std::string& name, wirekit::fx::App* app, const fxlog::Logger& logger, base::Clock& clock) {
  // Event-log entries are the frame's report of last resort (see Execute).
  (void)elog.Info(kEventId, fmt::format("starting {} service", name));
  windowsService svc(app, logger, name, elog, clock);
  base::Error err = platform::RunServiceDispatcher(name, svc);
  if (err) {
    (void)elog.Error(kEventId, fmt::format("{} service failed: {}", name, err.Text()));
  } else {
    (void)elog.Info(kEventId, fmt::format("{} service stopped", name));
  }
  return 0;
}

}  // namespace agent::service
