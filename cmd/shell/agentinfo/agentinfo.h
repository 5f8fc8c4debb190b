// The agent-info reporter: a patch document with the machine's facts (host name, OS version and
// edition, machine type, processor architecture, OS type, last-seen time, hidden flag) sent to
// the relay's write service at start and then every period.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/fxlog/logger.h"
#include "internal/schema/patch.h"
#include "internal/zeromq/zeromq.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/waitgroup.h"
#include "libs/wirekit/fx/app.h"
#include "libs/wirekit/fxenv/fxenv.h"

namespace shell::agentinfo {

// The section AGENTINFO_ of the shell's configuration.
struct Config {
  bool Enabled = true;
  base::Duration SendPeriod = base::seconds(60);
  base::Duration RetryPeriod = base::seconds(30);
};
void Declare(wirekit::fxenv::Fields& f, Config& c);

extern const base::Error errNilPatch;  // "nil patch"

inline constexpr const char* kInfoPatchCollection = "corvel.tarnway.infoPatch";

class AgentInfo : public std::enable_shared_from_this<AgentInfo> {
 public:
  // `getLastSeen` gives the time of "/lastSeen", `getOsType` the OS type.
  AgentInfo(base::Context ctx, agent::fxlog::Logger log, std::shared_ptr<agent::zeromq::ZeroMq> zmq,
            std::function<base::TimePoint()> getLastSeen, std::function<std::string()> getOsType,
            base::Clock& clock);

  // The patch of the facts as they are now; a fact that cannot be read is left out.
  agent::schema::Patch GetPatch() const;
  // One send without retry; errNilPatch without a patch.
  base::Error Send(const agent::schema::Patch* patch) const;
  // Send, retried with back-off until it succeeds, `retryPeriod` has passed or the reporter stops.
  base::Error SendWithRetry(const agent::schema::Patch* patch, base::Duration retryPeriod) const;
  // The reporter task: the first send, then one send task per period (held by a shared_ptr).
  void run(base::Duration sendPeriod, base::Duration retryPeriod) const;

  base::Context ctx;
  // The reporter task and its send tasks: the stop waits for them.
  std::shared_ptr<base::WaitGroup> tasks = std::make_shared<base::WaitGroup>();

 private:
  agent::fxlog::Logger log;
  std::shared_ptr<agent::zeromq::ZeroMq> zmq;
  std::function<base::TimePoint()> getLastSeen;
  std::function<std::string()> getOsType;
  base::Clock& clock;
};

// When enabled, builds the reporter, with the clock's time as "/lastSeen" and "windows" as the OS
// type, and registers its hooks (start: the reporter task; stop: the end of its context, derived
// from `root`). Never fails.
base::Error StartAgentInfo(const base::Context& root, wirekit::fx::Lifecycle& lc, const Config& cfg,
                           const agent::fxlog::Logger& logger, std::shared_ptr<agent::zeromq::ZeroMq> zmq,
                           base::Clock& clock);

}  // namespace shell::agentinfo
