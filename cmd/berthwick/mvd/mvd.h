// The module version document poller: at start and then every PollingInterval it first asks the
// recovery poller whether a recovery document is being handed over, and only when none is, asks
// the cloud for the module version document through the shell's broker. Each valid document goes
// to the lifecycle handler's queue.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/berthwick/brevant/brevant.h"
#include "cmd/berthwick/consumer/consumer.h"
#include "cmd/berthwick/types/types.h"
#include "internal/fxlog/logger.h"
#include "internal/zeromq/zeromq.h"
#include "libs/base/channel.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/wirekit/fx/app.h"
#include "libs/wirekit/fxenv/fxenv.h"

namespace berthwick::mvd {

struct Config {
  base::Duration PollingInterval = base::hours(4);
  base::Duration RequestTimeout = base::seconds(60);
  base::Duration RetryBackoff = base::seconds(30);
  int RequestRetries = 5;
  int ChannelSize = 16;
};

inline void Declare(wirekit::fxenv::Fields& f, Config& c) {
  f.Field("PollingInterval", c.PollingInterval, {.desc = "Time between module version polls."});
  f.Field("RequestTimeout", c.RequestTimeout,
          {.desc = "Wait for the recovery flag, the broker's acknowledgement and each reply."});
  f.Field("RetryBackoff", c.RetryBackoff, {.desc = "Sleep after every failed attempt."});
  f.Field("RequestRetries", c.RequestRetries, {.desc = "Attempts per poll phase."});
  f.Field("ChannelSize", c.ChannelSize,
          {.desc = "Capacity of the queue of documents for the updater."});
}

// The bus service the request goes to, its topic, and the service the reply comes back to.
inline constexpr std::string_view kCommandRequestsService = "agent-shell-command-requests";
inline constexpr std::string_view kModuleVersionsTopic = "corvel.endpointCommandHandlers.moduleVersions.get";

// The poller-to-updater queue.
using mvdChan = base::Channel<types::ModuleVersionDocument>;
// Of ChannelSize documents; a negative size is refused.
base::Result<mvdChan> newMvdChan(const Config& cfg);

class API {
 public:
  virtual ~API() = default;
  // The receiving side of the poller-to-updater queue.
  virtual mvdChan Receive() = 0;
};
std::shared_ptr<API> NewAPI(mvdChan ch);

// A version-4 UUID in its 36-character lower-case text form.
std::string NewRequestID();

// The JSON body of the module-versions request.
std::string EncodeRequest(const std::string& osVersion);

// True when the document is there and names its tenant, architecture and operating system;
// otherwise logs "Missing required field in mvd document received." with the field "requestId".
bool isValidMvd(const std::optional<types::ModuleVersionDocument>& doc, const agent::fxlog::Logger& logger,
                const std::string& requestId);

// The poller and what it is built from.
struct Deps {
  Config cfg;
  agent::fxlog::Logger logger;
  std::shared_ptr<agent::zeromq::ZeroMq> zmq;
  std::string osVersion;  // the OS edition name; empty when it could not be read
  std::shared_ptr<consumer::Consumer> consumer;
  std::shared_ptr<brevant::API> brevantAPI;
  mvdChan updateChan;
  base::Clock* clock = nullptr;  // the system clock when null
};

class Mvd {
 public:
  Mvd(base::Context ctx, Deps deps);

  // The poller task: a poll now, then one per PollingInterval, until the context ends.
  void run();
  void pollWithRetry();
  // One recovery attempt: whether recovery is handing over a document.
  std::pair<bool, base::Error> pollBrevant();
  // One command attempt with the request identifier `id`: whether a document was delivered.
  std::pair<bool, base::Error> pollCommandHandler(const std::string& id);
  // The matching reply: whether it delivered a document.
  std::pair<bool, base::Error> processConsumerMessage(const agent::zeromq::Frames& frames, const std::string& id);

 private:
  base::Error request(const agent::zeromq::Frames& frames);
  base::Clock& clock() const;

  base::Context ctx_;
  agent::fxlog::Logger logger_;
  Config cfg_;
  std::shared_ptr<agent::zeromq::ZeroMq> zmq_;
  std::string os_ = "windows";
  std::string arch_ = "amd64";
  std::string osVersion_;
  std::shared_ptr<consumer::Consumer> consumer_;
  std::shared_ptr<brevant::API> brevantAPI_;
  mvdChan updateChan_;
  base::Clock* clock_;
};

// Registers the poller's hooks: start builds the poller under a context derived from `root` and
// runs it as a task; stop cancels that context without waiting for the task.
void start(const base::Context& root, wirekit::fx::Lifecycle& lc, Deps deps);

// The group: the poller-to-updater queue and its API, then start (which reads the OS edition name
// now) with the poller on `clock`. The bus facade the group provides is built by the caller.
struct Provided {
  mvdChan updateChan;
  std::shared_ptr<API> api;
};
base::Result<Provided> Module(const base::Context& root, wirekit::fx::Lifecycle& lc, const Config& cfg,
                              const agent::fxlog::Logger& logger, std::shared_ptr<agent::zeromq::ZeroMq> zmq,
                              std::shared_ptr<consumer::Consumer> consumer, std::shared_ptr<brevant::API> brevantAPI,
                              base::Clock& clock);

}  // namespace berthwick::mvd
