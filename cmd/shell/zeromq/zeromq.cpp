#include "cmd/shell/zeromq/zeromq.h"

namespace shell::zeromq {

std::shared_ptr<agent::zeromq::ZeroMq> Module(const base::Context& root, wirekit::fx::Lifecycle& lc,
                                              const agent::zeromq::Config& cfg, const agent::fxlog::Logger& logger,
                                              const agent::setup::CommonContentDir& commonContentDir,
                                              std::shared_ptr<agent::fileconfig::Watcher> fileCfg,
                                              base::Clock& clock) {
  std::shared_ptr<agent::zeromq::ZeroMq> zmq =
      agent::zeromq::NewZeroMQ(cfg, logger, commonContentDir, std::move(fileCfg), clock);
  startZeroMQ(root, lc, zmq, clock);
  return zmq;
}

void startZeroMQ(const base::Context& root, wirekit::fx::Lifecycle& lc, std::shared_ptr<agent::zeromq::ZeroMq> zmq,
                 base::Clock& clock) {
  base::Context ctx = base::Context::WithCancel(root);
  auto backoff = std::make_shared<base::ExponentialBackOff>(agent::zeromq::BusBackOffSettings(), clock);
  lc.Append(wirekit::fx::Hook{
      "zeromq",
      [zmq, ctx, backoff](const base::Context&) { return zmq->RunBrokerWithRetry(ctx, backoff); },
      [zmq, ctx](const base::Context& stop) -> base::Error {
        ctx.Cancel();
        // The broker task sees the end of its context within a fraction of a second; waiting
        // for it lets it close its socket and report before the process goes on to exit.
        while (!zmq->WaitBrokerStopped(std::chrono::milliseconds(20))) {
          if (stop.Done()) return base::Error::New("the broker task did not end in time");
        }
        return {};
      },
  });
}

}  // namespace shell::zeromq
