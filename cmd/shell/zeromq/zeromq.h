// The shell's bus hosting: the shell runs the local message broker for the whole agent.
#pragma once

#include <memory>

#include "internal/fileconfig/fileconfig.h"
#include "internal/fxlog/logger.h"
#include "internal/setup/setup.h"
#include "internal/zeromq/zeromq.h"
#include "libs/base/error.h"
#include "libs/wirekit/fx/app.h"

namespace shell::zeromq {

// The group: provides the bus facade (NewZeroMQ, keeping time by `clock`) and invokes startZeroMQ.
std::shared_ptr<agent::zeromq::ZeroMq> Module(const base::Context& root, wirekit::fx::Lifecycle& lc,
                                              const agent::zeromq::Config& cfg, const agent::fxlog::Logger& logger,
                                              const agent::setup::CommonContentDir& commonContentDir,
                                              std::shared_ptr<agent::fileconfig::Watcher> fileCfg,
                                              base::Clock& clock);

// Registers the bus hosting hook: start runs RunBrokerWithRetry (the port is chosen, bound and
// published before it returns) under a context of its own, derived from `root`, with the bus
// back-off on `clock`; stop cancels that context, which ends the broker task, and waits (a few
// seconds at most) until it has ended.
void startZeroMQ(const base::Context& root, wirekit::fx::Lifecycle& lc, std::shared_ptr<agent::zeromq::ZeroMq> zmq,
                 base::Clock& clock);

}  // namespace shell::zeromq
