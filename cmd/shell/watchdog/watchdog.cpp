#include "cmd/shell/watchdog/watchdog.h"


#include "libs/base/select.h"
#include "libs/base/waitgroup.h"

namespace shell::watchdog {

std::shared_ptr<agent::watchdog::Watchdog> Module(const base::Context& root, wirekit::fx::Lifecycle& lc,
                                                  const agent::fxlog::Logger& logger, base::Clock& clock) {
  std::shared_ptr<agent::watchdog::Watchdog> w = agent::watchdog::NewWatchdog(root, logger, clock);
  startWatchdog(root, lc, logger, w);
  return w;
}

agent::servicemonitoring::Config BerthwickRecord() {
  agent::servicemonitoring::Config c;
  c.Name = kBerthwickServiceName;
  c.DisplayName = kBerthwickDisplayName;
  return c;
}

namespace {

void run(std::shared_ptr<Handler> h) {
  // The supervisor's loop ends with the root context it was built with; its owner waits for it
  // with WaitStopped.
  h->watchdog->Start(kPeriod);
  for (bool done = false; !done;) {
    base::Select()
        .Recv(h->watchdog->Status(),
              [&](std::optional<std::vector<agent::watchdog::ServiceStatus>> list) {
                if (!list) {
                  h->logger.Info("Watchdog status channel closed. Exiting...");
                  done = true;
                }
              })
        .Done(h->ctx,
              [&] {
                h->logger.Info("Context cancelled! Exiting Shell watchdog.");
                done = true;
              })
        .Wait();
  }
}

void registerBerthwick(const std::shared_ptr<Handler>& h) {
  h->logger.Info("Registering Berthwick watchdog");
  // The send waits until the supervisor's loop takes it, or until the hook stops.
  h->tasks->Go([ctx = h->ctx, w = h->watchdog] {
    w->Register().Send(ctx, std::vector<agent::servicemonitoring::Config>{BerthwickRecord()});
  });
}

}  // namespace

void startWatchdog(const base::Context& root, wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger,
                   std::shared_ptr<agent::watchdog::Watchdog> watchdog) {
  auto h = std::make_shared<Handler>(Handler{base::Context::WithCancel(root), logger, std::move(watchdog)});
  lc.Append(wirekit::fx::Hook{
      "watchdog",
      [h](const base::Context&) -> base::Error {
        h->tasks->Go([h] { run(h); });
        registerBerthwick(h);
        return {};
      },
      // Returns once the status drain and the registration have ended (or its own time is up).
      [h](const base::Context& stop) -> base::Error {
        h->ctx.Cancel();
        if (!h->tasks->Wait(stop)) return base::Error::New("the shell watchdog's tasks did not end in time");
        return {};
      },
  });
}

}  // namespace shell::watchdog
