// The bus broker: one ROUTER socket on the loopback interface, served by a single loop that
// matches client requests to idle workers of the named service, forwards replies, sends heartbeats
// to idle workers and forgets those that fell silent.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/fxlog/logger.h"
#include "internal/zeromq/config.h"
#include "internal/zeromq/protocol.h"
#include "internal/zeromq/socket.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"

namespace agent::zeromq {

class Broker;
class Service;

class BrokerWorker {
 public:
  Broker* broker;
  std::string idString;  // the identity as a quoted literal, for logs
  std::string identity;  // the raw routing identity
  Service* service = nullptr;
  base::TimePoint expiry{};

  // Sends [identity, "", "MDPW01", command, frames...].
  base::Error Send(std::string_view command, const Frames& frames);
};

class Service {
 public:
  Broker* broker;
  std::string name;
  std::deque<Frames> requests;
  std::deque<BrokerWorker*> waitingWorkers;
};

// Sizes of the broker's state, for tests and diagnostics.
struct BrokerStats {
  size_t services = 0;
  size_t queuedRequests = 0;
  size_t workers = 0;
  size_t waitingWorkers = 0;
};

class Broker {
 public:
  Broker(Config cfg, fxlog::Logger logger, std::unique_ptr<BrokerSocket> socket, std::unique_ptr<Poller> poller,
         base::Clock& clock);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Applies the configured receive high-water mark (part of creation).
  base::Error SetReceiveHighWatermark();
  base::Error Bind();
  base::Result<std::string> GetPort() const;
  void Run(const base::Context& ctx);
  base::Error Close();

  const std::string& endpoint() const { return endpoint_; }

  // The steps of the loop, one message or one pass each.
  // A whole received message: [sender, delimiter, header, payload...].
  void HandleMessage(Frames msg);
  base::Error ClientMsg(const std::string& sender, Frames payload);
  base::Error WorkerMsg(const std::string& sender, Frames payload);
  void HeartbeatPass();

  BrokerStats Stats() const;
  // The sizes as the running loop last published them (readable from any task).
  BrokerStats PublishedStats() const;
  // The identities in the broker's waiting list, oldest first.
  std::vector<std::string> WaitingIdentities() const;

 private:
  friend class BrokerWorker;
  Service* FindOrCreateService(const std::string& name);
  void Waiting(BrokerWorker* w);
  base::Error Dispatch(Service* s, Frames request);
  void Delete(BrokerWorker* w, bool disconnect);

  std::unique_ptr<BrokerSocket> socket_;
  std::unique_ptr<Poller> poller_;
  std::string endpoint_;
  std::map<std::string, std::unique_ptr<Service>> services_;
  std::unordered_map<std::string, std::unique_ptr<BrokerWorker>> workers_;  // by raw identity
  std::deque<BrokerWorker*> waitingWorkers_;
  Config cfg_;
  fxlog::Logger logger_;
  base::Clock& clock_;
  size_t queued_ = 0;
  std::atomic<size_t> pubServices_{0}, pubQueued_{0}, pubWorkers_{0}, pubWaiting_{0};
  void Publish();
};

// The broker as the facade sees it.
class BrokerWrapper {
 public:
  virtual ~BrokerWrapper() = default;
  virtual base::Error Bind() = 0;
  virtual base::Result<std::string> GetPort() = 0;
  virtual void Run(const base::Context& ctx) = 0;
  virtual base::Error Close() = 0;
};

class BrokerWrapperImpl final : public BrokerWrapper {
 public:
  explicit BrokerWrapperImpl(std::unique_ptr<Broker> b) : broker_(std::move(b)) {}
  base::Error Bind() override { return broker_->Bind(); }
  base::Result<std::string> GetPort() override { return broker_->GetPort(); }
  void Run(const base::Context& ctx) override { broker_->Run(ctx); }
  base::Error Close() override { return broker_->Close(); }
  Broker& broker() { return *broker_; }

 private:
  std::unique_ptr<Broker> broker_;
};

// Builds the broker without binding it. The host must be a loopback address: the bus has no
// authentication, so it is never offered to the network.
base::Result<std::unique_ptr<BrokerWrapper>> NewBroker(const Config& cfg, const fxlog::Logger& logger,
                                                       SocketFactory& sockets = ZmqSockets(),
                                                       base::Clock& clock = base::SystemClock());

// "the broker host %q is not a loopback address; ..." when `host` is not one.
base::Error CheckLoopbackHost(const std::string& host);

class NewBrokerHelper {
 public:
  virtual ~NewBrokerHelper() = default;
  virtual base::Result<std::unique_ptr<BrokerWrapper>> NewBroker(const Config& cfg, const fxlog::Logger& logger) = 0;
};

class NewBrokerHelperImpl final : public NewBrokerHelper {
 public:
  base::Result<std::unique_ptr<BrokerWrapper>> NewBroker(const Config& cfg, const fxlog::Logger& logger) override {
    return zeromq::NewBroker(cfg, logger);
  }
};

}  // namespace agent::zeromq
