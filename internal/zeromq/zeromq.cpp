/*
 * Runs the broker, the workers and the pooled clients of the message bus, and starts each again
 * when it fails in a way that can be retried. RunBrokerWithRetry binds before it returns, then
 * leaves the broker to a detached task, while RunWorkerWithRetry keeps its caller until the
 * retries end. The port really bound is written back to Cfg, where workers and clients created
 * later find it. Cfg and localBroker_ are used under mu_, and the client pool is created under
 * poolMu_.
 */
#include "internal/zeromq/zeromq.h"

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/zeromq/logging.h"
#include "libs/base/text.h"
#include "libs/base/thread.h"

namespace agent::zeromq {

using fxlog::Field;
using fxlog::Level;

base::ExponentialBackOff::Settings BusBackOffSettings() {
  base::ExponentialBackOff::Settings s;
  s.initial_interval = std::chrono::milliseconds(500);
  s.multiplier = 1.5;
  s.randomization_factor = 0.5;
  s.max_interval = std::chrono::seconds(60);
  s.max_elapsed_time = base::Duration::zero();
  return s;
}

// Members are initialised in the order the class declares them, so Client must be declared before
// Cfg: it reads cfg, which Cfg then moves from. The worker helper keeps the address of clock,
// which therefore has to outlive this object.
ZeroMqImpl::ZeroMqImpl(Config cfg, fxlog::Logger logger, std::string commonContentDir,
                       std::shared_ptr<fileconfig::Watcher> fileCfg, base::Clock& clock)
    : Logger(std::move(logger)),
      Broker(std::make_shared<NewBrokerHelperImpl>(clock)),
      Worker(std::make_shared<NewWorkerHelperImpl>(EndpointOptions{.clock = &clock})),
      Client(std::make_shared<NewClientHelperImpl>(cfg.Client.RecvTimeout)),
      Cfg(std::move(cfg)),
      commonContentDir_(std::move(commonContentDir)),
      fileCfg_(std::move(fileCfg)),
      clock_(clock) {}

std::shared_ptr<ZeroMqImpl> NewZeroMQ(const Config& cfg, const fxlog::Logger& logger,
                                      const std::string& commonContentDir,
                                      std::shared_ptr<fileconfig::Watcher> fileCfg, base::Clock& clock) {
  return std::make_shared<ZeroMqImpl>(cfg, logger, commonContentDir, std::move(fileCfg), clock);
}

Config ZeroMqImpl::CfgCopy() const {
  std::lock_guard lock(mu_);
  return Cfg;
}

bool ZeroMqImpl::WaitTasks(base::Duration timeout) { return tasks_->WaitFor(timeout); }

// Both groups are raised before the thread starts, so a waiter cannot see zero while the task is
// on its way. The task holds the groups by shared pointer and not this object; fn has to keep
// alive whatever else it uses.
void ZeroMqImpl::Go(std::function<void()> fn, const std::shared_ptr<base::WaitGroup>& group) {
  tasks_->Add();
  if (group) group->Add();
  base::StartDetached([tasks = tasks_, group, fn = std::move(fn)] {
    fn();
    if (group) group->Done();
    tasks->Done();
  });
}

bool isAddressInUseError(const base::Error& err) {
  const ZmqErrno* e = base::As<ZmqErrno>(err);
  return e && e->number == EADDRINUSE;
}

// ---- broker ----

base::Error ZeroMqImpl::RunBrokerWithRetry(const base::Context& ctx, std::shared_ptr<base::BackOff> backoff) {
  // The bus has no authentication: it is served on the loopback interface or not at all.
  if (base::Error err = CheckLoopbackHost(CfgCopy().Broker.Host)) {
    return base::Wrapf("failed to initialize broker: {}", err);
  }
  auto broker = initBrokerWithRetry(ctx, *backoff);
  if (!broker.ok()) return base::Wrapf("failed to initialize broker: {}", broker.error());
  auto port = (*broker)->GetPort();
  if (!port.ok()) return base::Wrapf("failed to get broker port: {}", port.error());
  {
    // When port 0 was asked for, this replaces it with the number the system chose. A later
    // restart of the broker then asks for the same port again, and clients do not have to follow
    // it to a new one.
    std::lock_guard lock(mu_);
    Cfg.Broker.Port = *port;
  }
  Logger.Infof("storing broker port {} in config file", *port);
  if (base::Error err = storeBrokerPort(commonContentDir_, *port, Logger)) {
    return base::Wrapf("failed to store broker port: {}", err);
  }
  auto self = shared_from_this();
  // A std::function must be copyable and a unique_ptr is not, so the broker travels inside a
  // shared_ptr and is moved out when the task runs.
  auto owned = std::make_shared<std::unique_ptr<BrokerWrapper>>(std::move(*broker));
  // The task goes on after this call returns; self keeps the object alive for it.
  Go([self, ctx, backoff, owned] {
    if (base::Error err = self->runBrokerWithRetry(ctx, *backoff, std::move(*owned))) {
      self->Logger.Errorf("failed to run broker with retry: {}", err);
    }
  }, brokerTasks_);
  return {};
}

// Cfg.Broker.Port carries the choice from one attempt to the next, so the file is read only while
// it is empty. If the file holds 5555 and that port is taken, the first attempt stores 5555, fails
// to bind and stores "0"; the second attempt then binds an ephemeral port.
base::Result<std::unique_ptr<BrokerWrapper>> ZeroMqImpl::initBrokerWithRetry(const base::Context& ctx,
                                                                             base::BackOff& b) {
  std::unique_ptr<BrokerWrapper> bound;
  base::Error err = base::Retry(
      ctx, b,
      [&]() -> base::Error {
        std::string port = CfgCopy().Broker.Port;
        if (!port.empty()) {
          Logger.Infof("loaded broker port {} from zeromq config", port);
        } else {
          auto loaded = loadBrokerPort(commonContentDir_, Logger);
          if (!loaded.ok()) return base::Wrapf("failed to load broker port: {}", loaded.error());
          port = *loaded;
          if (!port.empty() && !IsBrokerPort(port)) {
            // Not a port: treated as a port that is taken, so the attempt binds an ephemeral one.
            Logger.Warnf("ignoring broker port {} from config file: not a port number from 1 to 65535; "
                         "setting to wildcard port 0",
                         Quote(FrameText(port)));
            port = "0";
          } else if (!port.empty()) {
            Logger.Infof("loaded broker port {} from config file", port);
          } else {
            Logger.Info("no broker port found; using port 0 to fetch an ephemeral port");
            port = "0";
          }
          // The lock ends with this block, before initBroker takes mu_ again through CfgCopy.
          std::lock_guard lock(mu_);
          Cfg.Broker.Port = port;
        }
        auto broker = initBroker();
        if (broker.ok()) {
          bound = std::move(*broker);
          return {};
        }
        if (isAddressInUseError(broker.error())) {
          Logger.Warnf("port {} in use; setting to wildcard port 0", port);
          std::lock_guard lock(mu_);
          Cfg.Broker.Port = "0";
        }
        return broker.error();
      },
      clock_,
      [&](const base::Error& e, base::Duration next) {
        Logger.Errorf("failed to initialize broker: {}; retrying in: {}", e, base::FormatDuration(next));
      });
  if (err) return base::Wrapf("permanently failed to initialize broker: {}", err);
  return bound;
}

base::Result<std::unique_ptr<BrokerWrapper>> ZeroMqImpl::initBroker() {
  Config cfg = CfgCopy();
  Logger.Infof("initializing ZeroMQ broker on port {}...", cfg.Broker.Port);
  auto broker = Broker->NewBroker(cfg, Logger);
  if (!broker.ok()) {
    Logger.Error("failed to create broker instance", {Field("error", broker.error())});
    return broker.error();
  }
  base::Error err = (*broker)->Bind();
  if (!err) {
    auto port = (*broker)->GetPort();
    std::lock_guard lock(mu_);
    // Cleared first, so that no earlier endpoint survives when the new broker has none. The
    // address is built from the bound port, not the configured one, which may be "0", because
    // pooledClientConfig compares it with the address a client would dial.
    localBroker_ = {};
    if (port.ok() && !(*broker)->LocalEndpoint().empty()) {
      localBroker_ = {cfg.Broker.Scheme + "://" + cfg.Broker.Host + ":" + *port, (*broker)->LocalEndpoint()};
    }
    return broker;
  }
  std::string port = cfg.Broker.Port;
  if (fileCfg_) {
    if (auto v = fileCfg_->Get(fileconfig::kBrokerPortKey); v && !v->empty()) port = *v;
  }
  Logger.Error("failed to bind to endpoint",
               {Field("broker URL", cfg.Broker.Scheme + "://" + cfg.Broker.Host + ":" + port), Field("error", err)});
  // A failure to close is only logged. The bind error is the one to return, since
  // initBrokerWithRetry looks in it for an address in use.
  if (base::Error cerr = (*broker)->Close()) Logger.Errorf("failed to close broker socket: {}", cerr);
  return err;
}

base::Error ZeroMqImpl::runBrokerWithRetry(const base::Context& ctx, base::BackOff& b,
                                           std::unique_ptr<BrokerWrapper> broker) {
  bool first = true;
  base::Error err = base::Retry(
      ctx, b,
      [&]() -> base::Error {
        // The first attempt runs the broker that is already bound. It is closed when it stops, so
        // each further attempt needs a fresh one.
        if (!first) {
          auto fresh = initBroker();
          if (!fresh.ok()) return base::Wrapf("failed to initialize broker: {}", fresh.error());
          broker = std::move(*fresh);
        }
        first = false;
        Logger.Info("running ZeroMQ broker...");
        broker->Run(ctx);
        // Comes before the close, so that clients configured from now on no longer choose the
        // in-process endpoint that is about to go.
        localBrokerStopped();
        if (base::Error cerr = broker->Close()) Logger.Error("failed to close broker socket", {Field("error", cerr)});
        return errBrokerStoppedAbruptly;
      },
      clock_,
      [&](const base::Error& e, base::Duration next) {
        Logger.Errorf("failed to run broker: {}; retrying in: {}", e, base::FormatDuration(next));
      });
  if (err) return base::Wrapf("permanently failed to run broker: {}", err);
  return {};
}

// The endpoint is cleared before the idle clients are closed: a client created afterwards then
// gets the network address. mu_ is released before poolMu_ is taken, so the two are not held
// together here.
void ZeroMqImpl::localBrokerStopped() {
  {
    std::lock_guard lock(mu_);
    localBroker_ = {};
  }
  std::lock_guard lock(poolMu_);
  if (pool_) pool_->CloseIdle();
}

Config ZeroMqImpl::pooledClientConfig() const {
  Config cfg;
  LocalBroker local;
  {
    std::lock_guard lock(mu_);
    cfg = Cfg;
    local = localBroker_;
  }
  if (!local.local.empty() && BrokerAddress(cfg, fileCfg_.get()) == local.address) cfg.Broker.LocalEndpoint = local.local;
  return cfg;
}

// ---- workers ----

base::Error ZeroMqImpl::RunWorkerWithRetry(const base::Context& ctx, RequestQueue queue, const std::string& service,
                                           std::vector<BrokerWatchdogConfig> settings) {
  base::ExponentialBackOff b(BusBackOffSettings(), clock_);
  // CreateAndRunWorker takes settings by value and moves it on, so each attempt gets a fresh copy.
  // It returns no error when the context ends the worker, and an error when a new worker is
  // needed.
  base::Error err = base::Retry(
      ctx, b, [&] { return CreateAndRunWorker(ctx, queue, service, settings); }, clock_,
      [&](const base::Error& e, base::Duration next) {
        Logger.Errorf("backoff error: {} happened at time: {}", e, base::FormatDuration(next));
      });
  if (err) Logger.Errorf("backoff error after retrying: {}", err);
  return err;
}

base::Error ZeroMqImpl::CreateAndRunWorker(const base::Context& ctx, RequestQueue queue, const std::string& service,
                                           std::vector<BrokerWatchdogConfig> settings) {
  base::Context child = base::Context::WithCancel(ctx);
  auto w = Worker->NewWorker(child, CfgCopy(), Logger, service, fileCfg_, std::move(settings));
  if (!w.ok()) {
    Logger.Error("Failed to create new worker", {Field("worker", service), Field("error", w.error())});
    child.Cancel();
    return w.error();
  }
  Logger.Info("Started a worker", {Field("service name", service)});
  base::Error result;
  bool failed = false;
  while (!ctx.Done()) {
    auto body = (*w)->Recv();
    if (!body.ok()) {
      Logger.Error("Worker failed to receive message from the broker", {Field("worker", service), Field("error", body.error())});
      result = body.error();
      failed = true;
      break;
    }
    // Recv returns no frames and no error when the context has ended, but a request without a body
    // looks the same. The context tells the two apart.
    if (child.Done()) break;
    LogLazily(Logger, Level::kDebug, "Got collection from agent",
              [&](auto log) { log({FramesField("collection", *body), Field("Worker ", service)}); });
    // Acknowledged only once it is on the queue; a request that finds no room within the limit is
    // dropped unacknowledged, and the worker reports it.
    auto settled = (*w)->HandOver(queue, std::move(*body));
    // Only an error ends the loop here. A discarded or dropped request is finished business, and
    // after kStopped the loop condition sees the ended context.
    if (!settled.ok()) {
      Logger.Error("Worker failed to receive message from the broker", {Field("worker", service), Field("error", settled.error())});
      result = settled.error();
      failed = true;
      break;
    }
  }
  if (!failed) Logger.Info("Context cancelled! Exiting zeroMQ worker.");
  // A close error is logged and not returned, so it cannot hide the receive error that makes
  // RunWorkerWithRetry start again.
  if (base::Error err = (*w)->Close()) Logger.Error("closing worker socket failed", {Field("error", err)});
  child.Cancel();
  return result;
}

// ---- clients ----

base::Result<std::unique_ptr<ClientWrapper>> ZeroMqImpl::NewClient(const fxlog::Logger& logger) {
  return Client->NewClient(CfgCopy(), logger, fileCfg_);
}

base::Error ZeroMqImpl::CreateClientAndSendMessage(const std::string& service, AckChannel ack, Frames frames) {
  // Over a pooled client: no connection and no task per request. The reply (or its absence past
  // the client's wait) reaches the acknowledgement channel from the reply pool.
  return SendOverPooledClient(service, std::move(frames), [logger = Logger, ack](base::Result<std::string> reply) {
    if (!reply.ok()) {
      logger.Error("client didn't receive a reply within the expiry time", {Field("error", reply.error())});
      ack.Close();
      return;
    }
    LogLazily(logger, Level::kDebug, "zeromq client received reply within the expiry time",
              [&](auto log) { log({Field("reply", *reply)}); });
    // TrySend does not wait, so an acknowledgement channel without room cannot hold up a reply
    // thread. Closing the channel tells its reader that no reply will come.
    if (!ack.TrySend(std::move(*reply))) {
      ack.Close();
      logger.Error("failed to write to the ack channel", {Field("error", base::Error())});
    }
  });
}

// The default for a facade without a pool: the request is refused through the return value, and
// the callback is not called.
base::Error ZeroMq::SendOverPooledClient(const std::string&, Frames, PooledReply, PooledSend) {
  return base::Error::New("this bus facade has no pooled clients");
}

base::Error ZeroMqImpl::SendOverPooledClient(const std::string& service, Frames frames, PooledReply done,
                                             PooledSend how) {
  ClientPool* pool;
  {
    std::lock_guard lock(poolMu_);
    if (!pool_) {
      ClientPool::Limits limits;
      // Every request in flight has one callback to come: a queue of that size never refuses one.
      replies_ = std::make_unique<base::ThreadPool>("bus-replies", kReplyThreads, limits.maxInFlight);
      // The pool's last callback holds a raw pointer to replies_, which is why that is created
      // first and has to outlive the pool. The configuration is passed as a function, so the pool
      // can ask for the current port and in-process endpoint instead of keeping those of the first
      // send.
      pool_ = std::make_unique<ClientPool>(
          [this] { return pooledClientConfig(); }, Logger, fileCfg_, Client->GetRecvTimeout(), limits, nullptr,
          [replies = replies_.get()](std::function<void()> fn) { return replies->Post(std::move(fn)); });
    }
    pool = pool_.get();
  }
  return pool->Send(service, std::move(frames), std::move(done), how);
}

}  // namespace agent::zeromq
