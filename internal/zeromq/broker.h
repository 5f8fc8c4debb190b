// The bus broker: one ROUTER socket on the loopback interface (and at an in-process address, for
// the clients of the process that runs it), served by a single loop that matches client requests
// to idle workers of the named service, forwards replies, sends heartbeats to idle workers and
// forgets those that fell silent.
//
// Its state stays bounded whatever its peers send: each service keeps at most
// kMaxQueuedRequests waiting requests of at most Config::MaxServiceBytes in all, and all services
// together at most kMaxBrokerQueuedRequests of Broker.MaxQueuedBytes (dropping the oldest); a request that
// waited longer than Config::MaxRequestWait (Broker.MaxRequestAge, at most half the client's reply
// wait) is dropped, also when a worker is ready for it, since its sender no longer waits; and a service is forgotten as soon as it has
// neither a worker nor a waiting request. Ages and worker expiries run on the monotonic clock.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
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

// The most requests one service keeps waiting for a worker; a request beyond it, or beyond the
// bytes of Config::MaxServiceBytes, pushes out the oldest.
inline constexpr size_t kMaxQueuedRequests = 10000;
// The same bound for the waiting requests of all services together (their bytes:
// Broker.MaxQueuedBytes).
inline constexpr size_t kMaxBrokerQueuedRequests = 50000;

class BrokerWorker {
 public:
  Broker* broker;
  std::string idString;  // the identity as a quoted literal, for logs
  std::string identity;  // the raw routing identity
  Service* service = nullptr;
  base::MonoTime expiry{};

  // Sends [identity, "", "MDPW01", command, frames...].
  base::Error Send(std::string_view command, const Frames& frames);
  // As Send, taking the long frames (Socket::SendMessageTaking); on a failure `frames` are left
  // as they were.
  base::Error SendTaking(std::string_view command, Frames& frames);
};

class Service {
 public:
  Broker* broker;
  std::string name;
  // A request waiting for a worker: its frames, when it arrived, and its place in the broker's
  // order of arrival.
  struct Request {
    Frames frames;
    base::MonoTime since;
    uint64_t seq = 0;
  };
  std::deque<Request> requests;
  size_t requestBytes = 0;  // the bytes of the frames in `requests`
  std::deque<BrokerWorker*> waitingWorkers;
  size_t workers = 0;  // the workers attached to it, waiting or busy
};

// Sizes of the broker's state, for tests and diagnostics.
struct BrokerStats {
  size_t services = 0;
  size_t queuedRequests = 0;
  size_t queuedBytes = 0;
  size_t workers = 0;
  size_t waitingWorkers = 0;
  // Requests dropped since the start: the oldest, to keep all services within the broker's bounds,
  // and those that waited longer than the age limit.
  size_t droppedRequests = 0;
  size_t expiredRequests = 0;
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
  // Gives the loop a pair of connected in-process sockets to be woken through: the heartbeat
  // pass falling due and the end of the loop's context then end its wait at once, and an idle
  // broker sleeps a whole interval. Without them it looks at both in short slices.
  void SetWake(std::unique_ptr<Socket> in, std::unique_ptr<Socket> out);

  const std::string& endpoint() const { return endpoint_; }
  // The in-process address the broker is also bound to (empty when that bind failed): clients in
  // this process reach it there without a TCP connection.
  const std::string& localEndpoint() const { return localEndpoint_; }

  // The steps of the loop, one message or one pass each.
  // A whole received message: [sender, delimiter, header, payload...].
  void HandleMessage(Frames msg);
  // Handles every message already queued on the socket (at most for one heartbeat interval):
  // what the heartbeat pass runs after, so that heartbeats that arrived while the loop was busy
  // count before anyone's expiry is judged.
  void ReadQueued(const base::Context& ctx);
  base::Error ClientMsg(const std::string& sender, Frames payload);
  base::Error WorkerMsg(const std::string& sender, Frames payload);
  // Sends heartbeats to idle workers, deletes the expired ones, and drops the waiting requests
  // older than the age limit.
  void HeartbeatPass();

  BrokerStats Stats() const;
  // The sizes as the running loop last published them (readable from any task).
  BrokerStats PublishedStats() const;
  // The identities in the broker's waiting list, oldest first.
  std::vector<std::string> WaitingIdentities() const;

 private:
  friend class BrokerWorker;
  Service* FindOrCreateService(const std::string& name);
  // Removes a service that has neither a worker nor a waiting request.
  void ForgetIfUnused(Service* s);
  void Waiting(BrokerWorker* w);
  // Queues `request` (when not empty) and hands queued requests to waiting workers. A request
  // whose REQUEST could not be sent is dropped; it is moved to `unsent` when given.
  base::Error Dispatch(Service* s, Frames request, Frames* unsent = nullptr);
  void Enqueue(Service* s, Frames request);
  Frames Dequeue(Service* s);
  // Drops the requests that waited longer than the age limit.
  void ExpireRequests(base::MonoTime now);
  void Delete(BrokerWorker* w, bool disconnect);
  // Receives one message without waiting and handles it.
  void ReadOne();
  // Whether the broker's socket is among the ready ones; takes what woke the loop.
  bool TakeReady(const std::vector<Socket*>& ready);

  // What wakes the loop: set and signalled from the heartbeat timer and the context's end, from
  // other threads; the loop reads `in`.
  struct Wake {
    std::mutex mu;
    std::unique_ptr<Socket> out;
    bool signalled = false;
    std::atomic<bool> due{false};
    void Signal();
  };
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::unique_ptr<Socket> wakeIn_;

  std::unique_ptr<BrokerSocket> socket_;
  std::unique_ptr<Poller> poller_;
  std::string endpoint_;
  std::string localEndpoint_;
  std::map<std::string, std::unique_ptr<Service>> services_;
  std::unordered_map<std::string, std::unique_ptr<BrokerWorker>> workers_;  // by raw identity
  std::deque<BrokerWorker*> waitingWorkers_;
  Config cfg_;
  fxlog::Logger logger_;
  base::Clock& clock_;
  size_t queued_ = 0;
  size_t queuedBytes_ = 0;
  // Every waiting request by its order of arrival, oldest first, to the service holding it.
  std::map<uint64_t, Service*> byArrival_;
  uint64_t nextSeq_ = 0;
  size_t dropped_ = 0;
  size_t expired_ = 0;
  std::atomic<size_t> pubServices_{0}, pubQueued_{0}, pubQueuedBytes_{0}, pubWorkers_{0}, pubWaiting_{0},
      pubDropped_{0}, pubExpired_{0};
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
  // The broker's in-process address once bound; empty when it has none.
  virtual std::string LocalEndpoint() { return {}; }
};

class BrokerWrapperImpl final : public BrokerWrapper {
 public:
  explicit BrokerWrapperImpl(std::unique_ptr<Broker> b) : broker_(std::move(b)) {}
  base::Error Bind() override { return broker_->Bind(); }
  base::Result<std::string> GetPort() override { return broker_->GetPort(); }
  void Run(const base::Context& ctx) override { broker_->Run(ctx); }
  base::Error Close() override { return broker_->Close(); }
  std::string LocalEndpoint() override { return broker_->localEndpoint(); }
  Broker& broker() { return *broker_; }

 private:
  std::unique_ptr<Broker> broker_;
};

// Builds the broker without binding it. The host must be a loopback address: the bus has no
// authentication, so it is never offered to the network. An IPv6 host enables IPv6 on the socket.
base::Result<std::unique_ptr<BrokerWrapper>> NewBroker(const Config& cfg, const fxlog::Logger& logger,
                                                       SocketFactory& sockets, base::Clock& clock);

// "the broker host %q is not a loopback address; ..." when `host` is not one.
base::Error CheckLoopbackHost(const std::string& host);

class NewBrokerHelper {
 public:
  virtual ~NewBrokerHelper() = default;
  virtual base::Result<std::unique_ptr<BrokerWrapper>> NewBroker(const Config& cfg, const fxlog::Logger& logger) = 0;
};

// Makes brokers that keep time by the given clock.
class NewBrokerHelperImpl final : public NewBrokerHelper {
 public:
  explicit NewBrokerHelperImpl(base::Clock& clock) : clock_(clock) {}
  base::Result<std::unique_ptr<BrokerWrapper>> NewBroker(const Config& cfg, const fxlog::Logger& logger) override {
    return zeromq::NewBroker(cfg, logger, ZmqSockets(), clock_);
  }

 private:
  base::Clock& clock_;
};

}  // namespace agent::zeromq
