// The heartbeat of an open connection: numbered control pings at a fixed period, and the numbers
// of the pongs that come back. Too many unanswered pings end the run, and with it the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/v2/agent.pb.h"

#include "cmd/shell/wshandler/config.h"
#include "cmd/shell/wshandler/websocket.h"
#include "internal/fxlog/logger.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace shell::wshandler {

class Heartbeat {
 public:
  virtual ~Heartbeat() = default;
  // Runs until ctx ends (no error) or the lag limit is passed (an error).
  virtual base::Error Run(const base::Context& ctx) = 0;
  // Takes the highest pong sequence of one received message, decoded once by the reader. A pong
  // above the last ping sent is no answer to any ping and is ignored.
  virtual void HandlePong(const std::vector<agent::v2::RoutedAgentMsg>& records) = 0;
};

// `clock` times the pings.
std::shared_ptr<Heartbeat> NewHeartbeat(const agent::fxlog::Logger& logger, std::shared_ptr<WebSocket> webSocket,
                                        const Config& cfg, base::Clock& clock);

}  // namespace shell::wshandler
