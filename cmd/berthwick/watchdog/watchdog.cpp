/*
 * Runs two background tasks under one lifecycle hook. The first starts the service supervisor and
 * turns each status list it emits into a patch; the second keeps a bus worker that is given the
 * supervisor and the shell's service name. Both share one Handler, whose context the stop hook
 * cancels before it waits for them.
 */
#include "cmd/berthwick/watchdog/watchdog.h"


#include "libs/base/select.h"
#include "libs/base/waitgroup.h"

namespace berthwick::watchdog {

std::shared_ptr<agent::watchdog::Watchdog> NewWatchdog(const base::Context& root, const agent::fxlog::Logger& logger,
                                                       base::Clock& clock) {
  return agent::watchdog::NewWatchdog(root, logger, clock);
}

agent::zeromq::BrokerWatchdogConfig ShellBrokerWatchdog(std::shared_ptr<agent::watchdog::Watchdog> watchdog) {
  return agent::zeromq::BrokerWatchdogConfig{std::move(watchdog), kShellServiceName, kShellRestartInterval};
}

void processStatuses(const Handler& h, const std::vector<agent::watchdog::ServiceStatus>& statuses) {
  agentinfopatchformer::Elems list;
  // The list is moved into each call and handed back, so the result must be assigned before the
  // next row is added. With no statuses the patch still carries berthwick's own row.
  for (const auto& s : statuses) list = h.patchformer->AddServiceStatusPatch(s.ModuleKey, std::move(list), s.Status);
  list = h.patchformer->AddServiceStatusPatch(kOwnModuleName, std::move(list), kOwnServiceStatus);
  // A failed send is logged and its patch dropped; the next status list builds a new one.
  if (base::Error err = h.patchformer->Send(std::move(list))) {
    h.logger.Error("Failed to patch the agent module service information to the collection", {{"error", err}});
  }
}

namespace {

void run(const std::shared_ptr<Handler>& h) {
  // The supervisor's loop ends with the root context it was built with; its owner waits for it
  // with WaitStopped.
  h->watchdog->Start(kPeriod);
  // A return inside a callback leaves only that lambda, so `done` carries the decision to the
  // loop.
  for (bool done = false; !done;) {
    base::Select()
        .Recv(h->watchdog->Status(),
              [&](std::optional<std::vector<agent::watchdog::ServiceStatus>> list) {
                // An empty optional means that the channel is closed, so it must be ruled out
                // before `list` is dereferenced.
                if (!list) {
                  h->logger.Info("Watchdog status channel closed. Exiting...");
                  done = true;
                  return;
                }
                processStatuses(*h, *list);
              })
        .Done(h->ctx,
              [&] {
                h->logger.Info("Context cancelled! Exiting berthwick watchdog.");
                done = true;
              })
        .Wait();
  }
}

// Runs under the Handler's context, so the stop hook's cancel reaches it. As a background task it
// has no caller to hand an error to, so it logs it.
void monitorZmqBrokerConnection(const std::shared_ptr<Handler>& h) {
  base::Error err = h->zmq->RunWorkerWithRetry(h->ctx, h->watchdogChannel, kMonitoringService,
                                               {ShellBrokerWatchdog(h->watchdog)});
  if (err) h->logger.Error("Failed to start the monitorZmqBrokerConnection worker", {{"error", err}});
}

}  // namespace

void startWatchdog(const base::Context& root, wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger,
                   std::shared_ptr<agent::zeromq::ZeroMq> zmq, std::shared_ptr<agent::watchdog::Watchdog> watchdog,
                   std::shared_ptr<agentinfopatchformer::ModuleVersion> patchformer) {
  // The hooks and tasks hold this by shared_ptr, so it outlives this function. Its context is a
  // child, so cancelling it leaves the root running.
  auto h = std::make_shared<Handler>(Handler{base::Context::WithCancel(root), logger, agent::zeromq::RequestQueue(0),
                                             std::move(watchdog), std::move(zmq), std::move(patchformer)});
  // The service only proves the broker alive: its worker acknowledges and drops each request.
  h->watchdogChannel.Close();
  lc.Append(wirekit::fx::Hook{
      "watchdog",
      [h](const base::Context&) -> base::Error {
        h->tasks->Go([h] { run(h); });
        h->tasks->Go([h] { monitorZmqBrokerConnection(h); });
        return {};
      },
      // Returns once the status drain and the monitoring worker have ended (or its own time is up).
      [h](const base::Context& stop) -> base::Error {
        // The cancel must come before the wait, since it is what ends both tasks. If the wait
        // times out, the tasks still hold the Handler through their own pointers.
        h->ctx.Cancel();
        if (!h->tasks->Wait(stop)) return base::Error::New("the berthwick watchdog's tasks did not end in time");
        return {};
      },
  });
}

}  // namespace berthwick::watchdog
