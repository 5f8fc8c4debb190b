// The bus facade: the one object through which every component of both programs uses the local
// message bus. It runs the broker with retries, chooses and publishes its port, runs workers with
// retries and delivers their request bodies to a component's queue, sends requests and hands their
// acknowledgement to the caller.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/fileconfig/fileconfig.h"
#include "internal/fxlog/logger.h"
#include "internal/zeromq/broker.h"
#include "internal/zeromq/client.h"
#include "internal/zeromq/clientpool.h"
#include "internal/zeromq/config.h"
#include "internal/zeromq/worker.h"
#include "libs/base/backoff.h"
#include "libs/base/channel.h"
#include "libs/base/context.h"
#include "libs/base/threadpool.h"
#include "libs/base/waitgroup.h"

namespace agent::zeromq {

// A component's request queue: each value is one request's body frames.
using RequestQueue = base::Channel<Frames>;
// The acknowledgement hand-off of one request: room for exactly one value, the JSON array of the
// worker's reply frames; closed without a value when no reply came in time.
using AckChannel = base::Channel<std::string>;

class ZeroMq {
 public:
  virtual ~ZeroMq() = default;
  // One worker run: connect, deliver bodies until the context ends or receiving fails.
  virtual base::Error CreateAndRunWorker(const base::Context& ctx, RequestQueue queue, const std::string& service,
                                         std::vector<BrokerWatchdogConfig> settings = {}) = 0;
  // Sends one request over a pooled client (SendOverPooledClient); the reply's frames, as a JSON
  // array, reach `ack`, which is closed when none came within the client's wait.
  virtual base::Error CreateClientAndSendMessage(const std::string& service, AckChannel ack, Frames frames) = 0;
  virtual std::shared_ptr<NewClientHelper> GetClient() = 0;
  virtual base::Result<std::unique_ptr<ClientWrapper>> NewClient(const fxlog::Logger& logger) = 0;
  // Chooses the port, creates and binds the broker, publishes the port and starts the broker task.
  virtual base::Error RunBrokerWithRetry(const base::Context& ctx, std::shared_ptr<base::BackOff> backoff) = 0;
  // CreateAndRunWorker under the facade's back-off until the context ends.
  virtual base::Error RunWorkerWithRetry(const base::Context& ctx, RequestQueue queue, const std::string& service,
                                         std::vector<BrokerWatchdogConfig> settings = {}) = 0;
  // Waits until the broker task started by RunBrokerWithRetry has ended (its context ended);
  // true when it did within `timeout`, or none runs.
  virtual bool WaitBrokerStopped(base::Duration timeout) = 0;
  // Sends one request over one of the facade's reusable clients (ClientPool): no new connection
  // and no task per request. `done` runs on the one task that waits for the replies of them all,
  // at most the client receive time-out (or `how.wait`) after the send, off that task (`how.onTask`
  // on that task, and what it leaves off it). Fails,
  // without calling `done`, with errClientPoolFull when the service's bound on such requests in
  // flight is reached (after the hold that `how` asks for).
  virtual base::Error SendOverPooledClient(const std::string& service, Frames frames, PooledReply done,
                                           PooledSend how = {});
};

// The retries of the bus: 500 ms, x1.5, +-50 %, at most 60 s apart, no overall limit.
base::ExponentialBackOff::Settings BusBackOffSettings();

// The threads that run the callbacks of pooled requests.
inline constexpr size_t kReplyThreads = 2;

class ZeroMqImpl final : public ZeroMq, public std::enable_shared_from_this<ZeroMqImpl> {
 public:
  // `clock` is the time of everything the facade runs: its retries, the broker and the workers.
  ZeroMqImpl(Config cfg, fxlog::Logger logger, std::string commonContentDir,
             std::shared_ptr<fileconfig::Watcher> fileCfg, base::Clock& clock);

  base::Error CreateAndRunWorker(const base::Context& ctx, RequestQueue queue, const std::string& service,
                                 std::vector<BrokerWatchdogConfig> settings = {}) override;
  base::Error CreateClientAndSendMessage(const std::string& service, AckChannel ack, Frames frames) override;
  std::shared_ptr<NewClientHelper> GetClient() override { return Client; }
  base::Result<std::unique_ptr<ClientWrapper>> NewClient(const fxlog::Logger& logger) override;
  base::Error RunBrokerWithRetry(const base::Context& ctx, std::shared_ptr<base::BackOff> backoff) override;
  base::Error RunWorkerWithRetry(const base::Context& ctx, RequestQueue queue, const std::string& service,
                                 std::vector<BrokerWatchdogConfig> settings = {}) override;

  bool WaitBrokerStopped(base::Duration timeout) override { return brokerTasks_->WaitFor(timeout); }
  base::Error SendOverPooledClient(const std::string& service, Frames frames, PooledReply done,
                                   PooledSend how = {}) override;

  // A copy of the bus configuration as it stands (the broker port once bound).
  Config CfgCopy() const;
  // Waits for the facade's own tasks (the broker task, acknowledgement tasks) to end; true
  // when they did within `timeout`.
  bool WaitTasks(base::Duration timeout);

  fxlog::Logger Logger;
  std::shared_ptr<NewBrokerHelper> Broker;
  std::shared_ptr<NewWorkerHelper> Worker;
  std::shared_ptr<NewClientHelper> Client;

 private:
  base::Result<std::unique_ptr<BrokerWrapper>> initBrokerWithRetry(const base::Context& ctx, base::BackOff& b);
  base::Result<std::unique_ptr<BrokerWrapper>> initBroker();
  base::Error runBrokerWithRetry(const base::Context& ctx, base::BackOff& b, std::unique_ptr<BrokerWrapper> broker);
  void Go(std::function<void()> fn, const std::shared_ptr<base::WaitGroup>& group = nullptr);

  mutable std::mutex mu_;  // guards Cfg
  Config Cfg;
  std::string commonContentDir_;
  std::shared_ptr<fileconfig::Watcher> fileCfg_;
  base::Clock& clock_;
  std::shared_ptr<base::WaitGroup> tasks_ = std::make_shared<base::WaitGroup>();
  std::shared_ptr<base::WaitGroup> brokerTasks_ = std::make_shared<base::WaitGroup>();
  // The broker this facade runs, while it is bound: the address its clients name (as
  // BrokerAddress gives it) and its in-process address.
  struct LocalBroker {
    std::string address;
    std::string local;
  };
  LocalBroker localBroker_;  // guarded by mu_
  // The configuration of a new pooled client: the in-process address of the facade's own broker
  // when the client names that broker.
  Config pooledClientConfig() const;
  // Forgets the stopped broker and the pooled clients connected to it.
  void localBrokerStopped();
  std::mutex poolMu_;
  // The threads that run the pooled requests' callbacks, so that a callback that waits holds up no
  // reply; made with the pool, ended after it.
  std::unique_ptr<base::ThreadPool> replies_;
  std::unique_ptr<ClientPool> pool_;  // made on first use; last, so that it ends first
};

std::shared_ptr<ZeroMqImpl> NewZeroMQ(const Config& cfg, const fxlog::Logger& logger,
                                      const std::string& commonContentDir,
                                      std::shared_ptr<fileconfig::Watcher> fileCfg, base::Clock& clock);

// The broker port in the shared configuration file: the first BROKER_PORT line's value; empty
// when the file or the key is missing.
base::Result<std::string> loadBrokerPort(const std::string& commonContentDir, const fxlog::Logger& logger);
// Writes BROKER_PORT=<port> into the shared configuration file: creates it (mode 0640) with that
// one line, or rewrites every BROKER_PORT line (appending one when there is none) and keeps every
// other line and the file's permission bits. The new content goes to a temporary file that is
// flushed to the disk and renamed over the old one; a link at the file's name is replaced, never
// read or written through.
base::Error storeBrokerPort(const std::string& commonContentDir, const std::string& port, const fxlog::Logger& logger);
// True when libzmq refused the address as taken (EADDRINUSE, through any wrapping).
bool isAddressInUseError(const base::Error& err);

}  // namespace agent::zeromq
