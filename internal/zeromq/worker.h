// The bus worker: a DEALER endpoint that registers one service name with the broker, keeps the
// link alive with heartbeats, reconnects when the broker falls silent, and hands each request's
// body to its owner's queue, acknowledging the request once the body is on the queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/fileconfig/fileconfig.h"
#include "internal/fxlog/logger.h"
#include "internal/watchdog/watchdog.h"
#include "internal/zeromq/config.h"
#include "internal/zeromq/protocol.h"
#include "internal/zeromq/socket.h"
#include "libs/base/channel.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"

namespace agent::zeromq {

// The text a worker acknowledges every request with.
inline constexpr std::string_view kWorkerAck = "worker received the message";

// A component's queue of request bodies, as the worker fills it. A closed queue says that nobody
// reads it: each request is acknowledged and dropped at once.
using BodyQueue = base::Channel<Frames>;

// What became of one request offered to a queue (Worker::HandOver).
enum class HandOverResult {
  kPlaced,     // on the queue, then acknowledged
  kDiscarded,  // the queue is closed (nobody reads it): acknowledged and dropped
  kDropped,    // not placed within the hand-over limit: dropped unacknowledged, the worker re-registered
  kStopped,    // the context ended first: dropped unacknowledged
};

// At most one "failed to write to the message channel" line per this interval; the first drop
// after a quiet interval is reported at once.
inline constexpr base::Duration kWorkerDropReportInterval = std::chrono::seconds(10);

// Lets a worker restart the service hosting the broker when the broker stays silent.
struct BrokerWatchdogConfig {
  std::shared_ptr<watchdog::Watchdog> Watchdog;
  std::string ServiceName;
  base::Duration RestartInterval{};
};

// A port an endpoint may connect to: the decimal form of 1 to 65535, without sign, blanks or
// leading zeros.
bool IsBrokerPort(std::string_view port);

// The broker address: Scheme://Host:port, where the port is the Watcher's BROKER_PORT when that is
// a broker port (IsBrokerPort); when it is set but not one, the last broker port the Watcher had
// (warned about once); else Broker.Port when that is one; else nothing (the address then ends in
// ":" and the connect fails).
std::string BrokerAddress(const Config& cfg, const fileconfig::Watcher* fileCfg);
// Where a client connects: the in-process address when it has one, else BrokerAddress.
inline std::string ClientBrokerAddress(const Config& cfg, const fileconfig::Watcher* fileCfg) {
  return cfg.Broker.LocalEndpoint.empty() ? BrokerAddress(cfg, fileCfg) : cfg.Broker.LocalEndpoint;
}

// The process-wide worker-identity counter: the next number, starting at 1.
uint64_t NextWorkerID();

// What tests may change; the defaults are the production values.
struct EndpointOptions {
  base::Clock* clock = nullptr;                          // the system clock when null
  base::Duration reconnect = std::chrono::seconds(60);   // the wait before a reconnect
  SocketFactory* sockets = nullptr;                      // libzmq when null
};

class Worker {
 public:
  Worker(base::Context ctx, Config cfg, fxlog::Logger logger, std::string service,
         std::shared_ptr<fileconfig::Watcher> fileCfg, std::vector<BrokerWatchdogConfig> settings,
         EndpointOptions opts = {});
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  base::Error ConnectToBroker();
  base::Error SendToBroker(std::string_view command, const Frames& frames);
  // The next request's body, not yet acknowledged: the broker counts the worker busy until
  // HandOver settles it. No frames and no error once the context has ended;
  // errWorkerConnectingBroker when a reconnect failed.
  base::Result<Frames> Recv();
  // Settles the request Recv returned: places `body` on `queue` and only then acknowledges the
  // request. A closed queue acknowledges and drops it at once. A full queue is waited on for at
  // most the hand-over limit (Config::HandOverLimit), in waits no longer than the next heartbeat,
  // between which the worker beats and handles what the broker sent; a body still not placed then
  // is dropped without acknowledgement (its sender sees no reply within its wait), counted and
  // reported, and the worker frees itself at the broker: DISCONNECT, then a new registration
  // under a new identity. errWorkerConnectingBroker when that registration failed.
  base::Result<HandOverResult> HandOver(const BodyQueue& queue, Frames body);
  void VerifyBrokerHealth();
  // Says goodbye to the broker (DISCONNECT) and closes the socket; reports drops not reported yet.
  base::Error Close();

  const std::string& identity() const { return identity_; }
  const std::string& replyTo() const { return replyTo_; }
  // Requests dropped unacknowledged because their queue stayed full, since creation.
  uint64_t DroppedRequests() const { return droppedTotal_; }

 private:
  // What one message from the broker asked of the worker.
  struct Incoming {
    enum Kind { kNothing, kRequest, kReconnected, kFailed } kind = kNothing;
    std::string replyTo;
    Frames body;
  };
  // Receives one message without waiting and handles what it can: liveness, DISCONNECT (a new
  // registration), malformed messages (logged). A request is returned to the caller.
  Incoming ReadOne();
  // Sends REPLY with the acknowledgement to `replyTo_`.
  void Acknowledge();
  // Logs the drops not reported yet: at once with `now`, else once the report interval passed.
  void ReportDrops(bool now);
  // Counts a request dropped unacknowledged and reports it (ReportDrops).
  void CountDrop(Frames body);
  // Sends DISCONNECT, so that the broker forgets this registration at once.
  void SayGoodbye();
  // Closes the socket without a word to the broker; reports drops not reported yet.
  base::Error CloseSocket();
  // Drops the held request: counts it and frees the worker at the broker (DISCONNECT, then a new
  // registration).
  base::Result<HandOverResult> DropHeld(Frames body);

  std::string service_;
  std::unique_ptr<WorkerSocket> socket_;
  std::unique_ptr<Poller> poller_;
  base::MonoTime heartbeatAt_{};
  int32_t liveness_ = 0;
  base::Duration reconnect_;
  std::string brokerServiceName_;
  std::shared_ptr<watchdog::Watchdog> watchdog_;
  base::Duration restartInterval_{};
  std::string replyTo_;
  Config cfg_;
  fxlog::Logger logger_;
  base::Context ctx_;
  std::shared_ptr<fileconfig::Watcher> fileCfg_;
  base::Clock& clock_;
  SocketFactory& sockets_;
  std::string identity_;
  uint64_t droppedTotal_ = 0;
  uint64_t dropsUnreported_ = 0;
  Frames lastDropped_;  // the body of the last drop not reported yet
  bool dropsReported_ = false;
  base::MonoTime lastDropReport_{};
};

class WorkerWrapper {
 public:
  virtual ~WorkerWrapper() = default;
  virtual base::Error Close() = 0;
  // The next request's body, unacknowledged until HandOver settles it (Worker::Recv).
  virtual base::Result<Frames> Recv() = 0;
  // Places the body on the queue and acknowledges it, or drops it unacknowledged (Worker::HandOver).
  virtual base::Result<HandOverResult> HandOver(const BodyQueue& queue, Frames body) = 0;
};

class WorkerWrapperImpl final : public WorkerWrapper {
 public:
  explicit WorkerWrapperImpl(std::unique_ptr<Worker> w) : worker_(std::move(w)) {}
  base::Error Close() override { return worker_->Close(); }
  base::Result<Frames> Recv() override { return worker_->Recv(); }
  base::Result<HandOverResult> HandOver(const BodyQueue& queue, Frames body) override {
    return worker_->HandOver(queue, std::move(body));
  }
  Worker& worker() { return *worker_; }

 private:
  std::unique_ptr<Worker> worker_;
};

// Builds and connects a worker; on failure logs "Worker: Failed to connect to the broker".
base::Result<std::unique_ptr<Worker>> NewWorker(const base::Context& ctx, const Config& cfg,
                                                const fxlog::Logger& logger, const std::string& service,
                                                std::shared_ptr<fileconfig::Watcher> fileCfg,
                                                std::vector<BrokerWatchdogConfig> settings = {},
                                                EndpointOptions opts = {});

class NewWorkerHelper {
 public:
  virtual ~NewWorkerHelper() = default;
  virtual base::Result<std::unique_ptr<WorkerWrapper>> NewWorker(const base::Context& ctx, const Config& cfg,
                                                                 const fxlog::Logger& logger,
                                                                 const std::string& service,
                                                                 std::shared_ptr<fileconfig::Watcher> fileCfg,
                                                                 std::vector<BrokerWatchdogConfig> settings) = 0;
};

class NewWorkerHelperImpl final : public NewWorkerHelper {
 public:
  explicit NewWorkerHelperImpl(EndpointOptions opts = {}) : opts_(opts) {}
  base::Result<std::unique_ptr<WorkerWrapper>> NewWorker(const base::Context& ctx, const Config& cfg,
                                                         const fxlog::Logger& logger, const std::string& service,
                                                         std::shared_ptr<fileconfig::Watcher> fileCfg,
                                                         std::vector<BrokerWatchdogConfig> settings) override;

 private:
  EndpointOptions opts_;
};

}  // namespace agent::zeromq
