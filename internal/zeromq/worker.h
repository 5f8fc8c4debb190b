// The bus worker: a DEALER endpoint that registers one service name with the broker, keeps the
// link alive with heartbeats, reconnects when the broker falls silent, acknowledges every request
// at once and hands the request's body to its owner.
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
#include "libs/base/clock.h"
#include "libs/base/context.h"

namespace agent::zeromq {

// The text a worker acknowledges every request with.
inline constexpr std::string_view kWorkerAck = "worker received the message";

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
// a broker port (IsBrokerPort), else Broker.Port when that is one, else nothing (the address then
// ends in ":" and the connect fails).
std::string BrokerAddress(const Config& cfg, const fileconfig::Watcher* fileCfg);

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
  // The next request's body; no frames and no error once the context has ended;
  // errWorkerConnectingBroker when a reconnect failed.
  base::Result<Frames> Recv();
  void VerifyBrokerHealth();
  base::Error Close();

  const std::string& identity() const { return identity_; }
  const std::string& replyTo() const { return replyTo_; }

 private:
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
};

class WorkerWrapper {
 public:
  virtual ~WorkerWrapper() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<Frames> Recv() = 0;
  // Tells the broker the worker is alive while it holds a request outside Recv.
  virtual base::Error Heartbeat() { return {}; }
};

class WorkerWrapperImpl final : public WorkerWrapper {
 public:
  explicit WorkerWrapperImpl(std::unique_ptr<Worker> w) : worker_(std::move(w)) {}
  base::Error Close() override { return worker_->Close(); }
  base::Result<Frames> Recv() override { return worker_->Recv(); }
  base::Error Heartbeat() override { return worker_->SendToBroker(kMdpHeartbeat, {}); }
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
