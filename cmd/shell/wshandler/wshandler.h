// The cloud link: the reconnect loop that keeps one WebSocket connection to the cloud ingress open
// for the life of the service, and the heartbeat, reader and writer tasks of each connection.
// Each received message is decoded once by the reader: the heartbeat takes its pongs and the
// records go to the queue behind WebSocket::Read (a full queue holds the reader for a moment, then
// frames are dropped and counted; frames read back to back go on together, before the reader next
// waits for the network); frames to send come from the queue behind WebSocket::Write.
#pragma once

#include <memory>
#include <string>

#include "cmd/shell/build/build.h"
#include "cmd/shell/kestle/kestle.h"
#include "cmd/shell/wshandler/config.h"
#include "cmd/shell/wshandler/connection.h"
#include "cmd/shell/wshandler/heartbeat.h"
#include "cmd/shell/wshandler/websocket.h"
#include "internal/fxlog/logger.h"
#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/wirekit/fx/app.h"

namespace shell::wshandler {

// How close to its expiry a token is refreshed between connections.
inline constexpr base::Duration jwtEarlyExpiryDelta = std::chrono::minutes(10);

// The ingress URL: scheme://host<control path>/<tenant ID>/<agent ID>, the host being
// WSHANDLER_INGRESS_URL or, when that is empty, the build's ingress host.
std::string IngressURL(const Config& cfg, const shell::build::Variables& variables, const kestle::Tarnway& ap);

// A delay drawn from [0, maxDelay), rounded to the nearest whole second.
base::Duration EarlyStopDelay(base::Duration maxDelay);

// Refreshes the token when it expires within jwtEarlyExpiryDelta of now.
base::Error checkAndPerformEarlyJWTRefresh(const base::Context& ctx, const agent::fxlog::Logger& logger,
                                           kestle::Tarnway& ap, base::Clock& clock);

struct Queues {
  base::Channel<Received> rxChan;
  base::Channel<Frame> txChan;
  // True while a connection is open (its writer drains txChan).
  LinkUp up = std::make_shared<std::atomic<bool>>(false);
};

// Registers the link's start and stop hooks, unless the link is disabled. The start hook starts
// the reconnect loop and returns; the stop hook ends the link's context (derived from `root`) and
// waits, within the stop limit, for the loop to end.
void StartWSHandler(const base::Context& root, wirekit::fx::Lifecycle& lc, const shell::build::Variables& variables,
                    const agent::fxlog::Logger& logger, const Config& cfg, std::shared_ptr<kestle::Tarnway> ap,
                    const Queues& queues, std::shared_ptr<ConnectionHelper> connHelper,
                    std::shared_ptr<Heartbeat> heartbeat, base::Clock& clock);

// The group of the shell's assembly: the queues, the face over them, the heartbeat, the client,
// the back-off and the connection helper, and the hooks, all on `clock`; the link's context derives
// from `root`. Returns the face, or the configuration's error.
base::Result<std::shared_ptr<WebSocket>> Module(const base::Context& root, wirekit::fx::Lifecycle& lc,
                                                const shell::build::Variables& variables,
                                                const agent::fxlog::Logger& logger, const Config& cfg,
                                                std::shared_ptr<kestle::Tarnway> ap, base::Clock& clock);

}  // namespace shell::wshandler
