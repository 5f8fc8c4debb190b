/*
 * Keeps one service registered with a message broker over a DEALER socket and passes its requests
 * to the owner's queue. The owner alternates Recv and HandOver: Recv leaves the return address in
 * replyTo_, so a request has to be settled before the next Recv replaces it. ConnectToBroker is
 * the one way to a registration, for the first connect as well as after a DISCONNECT, a silent
 * broker or an expired hand-over. ReadOne refreshes liveness_ and heartbeatAt_, and Recv counts
 * them down to detect silence. A Worker takes no lock of its own, so its calls must not overlap.
 */
#include "internal/zeromq/worker.h"

#include <algorithm>

#include "internal/zeromq/logging.h"
#include "libs/base/timer.h"

namespace agent::zeromq {

using fxlog::Field;
using fxlog::Level;

namespace {

std::atomic<uint64_t> workerID{0};

const base::Error errWorkerQueueFull = base::Error::New("the request queue stayed full for the hand-over limit");

}  // namespace

uint64_t NextWorkerID() { return workerID.fetch_add(1) + 1; }

// Five characters at most keep n at 99999 or below, so it cannot overflow. "65536" passes the
// digit tests and fails only the last comparison, while "0" and "080" already fail on their first
// character.
bool IsBrokerPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= 65535;
}

std::string BrokerAddress(const Config& cfg, const fileconfig::Watcher* fileCfg) {
  std::string port = IsBrokerPort(cfg.Broker.Port) ? cfg.Broker.Port : std::string();
  if (fileCfg) {
    // Asked anew on each call, so a worker that reconnects picks up a port that changed after its
    // own copy of the configuration was made.
    if (auto v = fileCfg->GetValid(fileconfig::kBrokerPortKey, IsBrokerPort)) port = *v;
  }
  return cfg.Broker.Scheme + "://" + cfg.Broker.Host + ":" + port;
}

// Opens no socket; that is left to ConnectToBroker. clock_ and sockets_ are references, so a clock
// or factory passed in opts must outlive the worker.
Worker::Worker(base::Context ctx, Config cfg, fxlog::Logger logger, std::string service,
               std::shared_ptr<fileconfig::Watcher> fileCfg, std::vector<BrokerWatchdogConfig> settings,
               EndpointOptions opts)
    : service_(std::move(service)),
      reconnect_(opts.reconnect),
      cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      ctx_(std::move(ctx)),
      fileCfg_(std::move(fileCfg)),
      clock_(opts.clock ? *opts.clock : base::SystemClock()),
      sockets_(opts.sockets ? *opts.sockets : ZmqSockets()) {
  if (!settings.empty()) {
    brokerServiceName_ = settings.front().ServiceName;
    watchdog_ = settings.front().Watchdog;
    restartInterval_ = settings.front().RestartInterval;
  }
}

// The poller holds a raw pointer to the socket, so it goes first. No DISCONNECT is sent and
// pending drops are not logged here; an owner that wants either calls Close beforehand.
Worker::~Worker() {
  poller_.reset();
  if (socket_) (void)socket_->Close();  // a destructor has nobody to tell
}

base::Result<std::unique_ptr<Worker>> NewWorker(const base::Context& ctx, const Config& cfg,
                                                const fxlog::Logger& logger, const std::string& service,
                                                std::shared_ptr<fileconfig::Watcher> fileCfg,
                                                std::vector<BrokerWatchdogConfig> settings, EndpointOptions opts) {
  auto w = std::make_unique<Worker>(ctx, cfg, logger, service, std::move(fileCfg), std::move(settings), opts);
  if (base::Error err = w->ConnectToBroker()) {
    logger.Error("Worker: Failed to connect to the broker", {Field("error", err)});
    return err;
  }
  return w;
}

base::Result<std::unique_ptr<WorkerWrapper>> NewWorkerHelperImpl::NewWorker(
    const base::Context& ctx, const Config& cfg, const fxlog::Logger& logger, const std::string& service,
    std::shared_ptr<fileconfig::Watcher> fileCfg, std::vector<BrokerWatchdogConfig> settings) {
  auto w = zeromq::NewWorker(ctx, cfg, logger, service, std::move(fileCfg), std::move(settings), opts_);
  if (!w.ok()) return w.error();
  return std::unique_ptr<WorkerWrapper>(std::make_unique<WorkerWrapperImpl>(std::move(*w)));
}

base::Error Worker::ConnectToBroker() {
  if (socket_) {
    if (base::Error err = CloseSocket()) {
      logger_.Error("Worker: Failed to close the worker socket to the broker", {Field("error", err)});
      return err;
    }
  }
  auto created = sockets_.NewSocket(SocketType::kDealer);
  if (!created.ok()) {
    logger_.Error("Worker: Failed to create the DEALER socket", {Field("error", created.error())});
    return created.error();
  }
  std::unique_ptr<WorkerSocket> s = std::move(*created);
  // Each connection gets its own identity, such as "inventory_1" and, after a reconnect,
  // "inventory_7", as the counter is shared by the whole process. To the broker the new socket is
  // a new peer. libzmq applies the routing id when connecting, so it has to be set before that.
  std::string identity = service_ + "_" + std::to_string(NextWorkerID());
  if (base::Error err = s->SetRoutingID(identity)) {
    logger_.Error("Worker: Failed to set the socket identity", {Field("error", err)});
    (void)s->Close();  // clean-up of the half-made socket; the error to return is the one above
    return err;
  }
  // With zero linger, closing discards unsent messages instead of holding on for a broker that may
  // be gone. SayGoodbye raises it when a DISCONNECT should still get out.
  if (base::Error err = s->SetLinger(0)) {
    logger_.Error("Worker: Failed to set the socket linger value", {Field("error", err)});
    (void)s->Close();  // clean-up of the half-made socket; the error to return is the one above
    return err;
  }
  if (IsIPv6Host(cfg_.Broker.Host)) {
    if (base::Error err = s->SetIPv6(true)) {
      logger_.Error("Worker: Failed to enable IPv6 for the socket", {Field("error", err)});
      (void)s->Close();  // clean-up of the half-made socket; the error to return is the one above
      return err;
    }
  }
  socket_ = std::move(s);
  identity_ = identity;
  // For TCP, libzmq connects in the background, so success here does not show that a broker is
  // listening. If none is, the liveness count in Recv runs out later.
  if (base::Error err = socket_->Connect(BrokerAddress(cfg_, fileCfg_.get()))) {
    logger_.Error("Worker: Failed to connect to the broker", {Field("error", err)});
    return err;
  }
  logger_.Info("Worker: Connected to the broker", {Field("worker", service_), Field("identity", identity_)});
  poller_ = sockets_.NewPoller();
  poller_->Add(socket_.get(), kPollIn);
  if (base::Error err = SendToBroker(kMdpReady, {service_})) {
    logger_.Error("Worker: Failed to send READY message to the broker", {Field("error", err)});
    return err;
  }
  // A new registration starts with the full count; otherwise the silence that led to this
  // reconnect would set off the next one at once.
  liveness_ = cfg_.Heartbeat.Liveness;
  heartbeatAt_ = clock_.Monotonic() + cfg_.Heartbeat.Interval;
  return {};
}

base::Error Worker::SendToBroker(std::string_view command, const Frames& frames) {
  if (!socket_) {
    logger_.Error("Worker: Worker socket is nil");
    return errWorkerNilSocket;
  }
  Frames msg;
  msg.reserve(frames.size() + 3);
  // A DEALER socket does not add the empty delimiter frame that a REQ socket would, so it is built
  // by hand. A heartbeat is thus three frames long, and a REPLY from Acknowledge six.
  msg.emplace_back();
  msg.emplace_back(kMdpWorker);
  msg.emplace_back(command);
  msg.insert(msg.end(), frames.begin(), frames.end());
  if (base::Error err = socket_->SendMessage(msg)) {
    LogLazily(logger_, Level::kError, "Worker: Failed to send message to the broker", [&](auto log) {
      log({Field("command", CommandName(command)), FramesField("msg", msg), Field("error", err)});
    });
    return err;
  }
  return {};
}

Worker::Incoming Worker::ReadOne() {
  auto got = socket_->RecvMessage(kDontWait);
  if (!got.ok()) {
    logger_.Error("Worker: RecvMessage failed", {Field("error", got.error())});
    return {};
  }
  if (got->empty()) return {};
  Frames& msg = *got;
  // Done before the message is checked: even a malformed one shows that the broker is alive.
  liveness_ = cfg_.Heartbeat.Liveness;
  heartbeatAt_ = clock_.Monotonic() + cfg_.Heartbeat.Interval;
  if (msg.size() < 3) {
    logger_.Error("Worker: len(msg) < 3");
    return {};
  }
  if (!msg[0].empty()) logger_.Error("Worker: msg[0] is not empty frame");
  if (msg[1] != kMdpWorker) logger_.Error("Worker: msg[1] is not MDPW01");
  const std::string& command = msg[2];
  if (command == kMdpRequest) {
    Incoming in{Incoming::kRequest, msg.size() > 3 ? msg[3] : std::string(), {}};
    // Frame 3 is the reply address, and an empty frame 4 is a delimiter that does not belong to
    // the body. Six frames with an empty msg[4] give a body of one frame, msg[5]; with a non-empty
    // msg[4] the body has two. With four frames or fewer the body stays empty.
    size_t first = 4;
    if (msg.size() > 4 && msg[4].empty()) first = 5;
    if (msg.size() > first) {
      in.body.assign(std::make_move_iterator(msg.begin() + first), std::make_move_iterator(msg.end()));
    }
    LogLazily(logger_, Level::kDebug, "Worker: Received REQUEST message from broker",
              [&](auto log) { log({FramesField("message", in.body)}); });
    return in;
  }
  if (command == kMdpHeartbeat) return {};
  if (command == kMdpDisconnect) {
    logger_.Info("Worker: Received DISCONNECT message");
    // The broker has ended this registration, so a new one is made at once, without the wait Recv
    // puts before a reconnect after silence. Recv just carries on after kReconnected, but HandOver
    // has to give up the request it holds.
    if (base::Error err = ConnectToBroker()) {
      logger_.Error("Worker: Failed to connect to the broker", {Field("error", err)});
      return {Incoming::kFailed};
    }
    return {Incoming::kReconnected};
  }
  LogLazily(logger_, Level::kError, "Worker: Received invalid command type", [&](auto log) {
    log({FrameField("command", command), FramesField("msg", std::span(msg).subspan(3))});
  });
  return {};
}

base::Result<Frames> Worker::Recv() {
  base::Ticker ticker(clock_, cfg_.Heartbeat.Interval);
  for (;;) {
    if (ctx_.Done()) {
      logger_.Info("Context cancelled! Exiting zeroMQ worker.");
      return Frames{};
    }
    if (ticker.C().TryRecv()) {
      if (base::Error err = SendToBroker(kMdpHeartbeat, {})) {
        logger_.Error("Worker: sending heartbeat failed", {Field("worker", service_), Field("error", err)});
      }
      ReportDrops(false);
      continue;
    }
    bool readable = false;
    if (!poller_) {
      logger_.Error("Worker: Polling worker's dealer socket failed", {Field("error", errWorkerNilSocket)});
    } else if (auto ready = poller_->Poll(cfg_.Heartbeat.Interval); !ready.ok()) {
      logger_.Error("Worker: Polling worker's dealer socket failed", {Field("error", ready.error())});
    } else {
      readable = !ready->empty();
    }
    if (readable) {
      Incoming in = ReadOne();
      if (in.kind == Incoming::kFailed) return errWorkerConnectingBroker;
      if (in.kind == Incoming::kRequest) {
        replyTo_ = std::move(in.replyTo);
        return std::move(in.body);
      }
      continue;
    }
    base::MonoTime now = clock_.Monotonic();
    // One pass takes off at most one count, however late it comes. With a Liveness of 3 and an
    // Interval of 1 s, the third count goes more than 3 s after the last message, and a message in
    // between restores all three.
    if (now > heartbeatAt_) {
      --liveness_;
      heartbeatAt_ = now + cfg_.Heartbeat.Interval;
    }
    if (liveness_ > 0) continue;
    logger_.Info("Worker: disconnecting from broker and reconnecting", {Field("worker", service_)});
    VerifyBrokerHealth();
    // The wait keeps a worker from hammering a broker that is restarting; the end of the
    // worker's context ends it (and the worker).
    if (!base::Sleep(ctx_, reconnect_, clock_)) continue;
    if (base::Error err = ConnectToBroker()) {
      logger_.Error("Worker: Failed to connect to the broker", {Field("error", err)});
      return errWorkerConnectingBroker;
    }
    logger_.Debug("Worker: reconnected to broker", {Field("worker", service_)});
  }
}

void Worker::Acknowledge() {
  // The frames mirror a REQUEST as ReadOne takes it apart: address, empty delimiter, content. A
  // failed send is only logged, so HandOver still reports the body as placed or discarded.
  if (base::Error err = SendToBroker(kMdpReply, {replyTo_, std::string(), std::string(kWorkerAck)})) {
    // The body is already on the queue: its sender sees no reply and may send it again.
    logger_.Error("Worker: Failed to send REPLY to broker", {Field("error", err)});
  }
  // The broker beats a waiting worker again from now on; the time it was busy is no silence.
  heartbeatAt_ = clock_.Monotonic() + cfg_.Heartbeat.Interval;
}

base::Result<HandOverResult> Worker::HandOver(const BodyQueue& queue, Frames body) {
  if (queue.Closed()) {
    Acknowledge();
    LogLazily(logger_, Level::kDebug, "Worker: nobody reads the request queue; request dropped",
              [&](auto log) { log({Field("worker", service_), FramesField("collection", body)}); });
    return HandOverResult::kDiscarded;
  }
  // The body is not moved in, because a failed try must leave it for the next try or for the drop
  // report.
  if (queue.TrySend(body)) {
    Acknowledge();
    return HandOverResult::kPlaced;
  }
  // The queue is full. Wait for room in slices that end at the next heartbeat, and between them
  // keep the link serviced: beat, and handle what the broker sent.
  const base::Duration beat = std::max<base::Duration>(cfg_.Heartbeat.Interval, std::chrono::milliseconds(1));
  const base::MonoTime deadline = clock_.Monotonic() + cfg_.HandOverLimit();
  base::MonoTime nextBeat = clock_.Monotonic() + beat;
  for (;;) {
    if (ctx_.Done()) return HandOverResult::kStopped;
    base::MonoTime now = clock_.Monotonic();
    if (now >= deadline) break;
    // A slice ends at the next beat or at the deadline, whichever is nearer, and also with the
    // worker's context. With a beat of 1 s and a limit of 2.5 s, the slices end near 1, 2 and 2.5
    // s.
    base::Context slice = base::Context::WithTimeout(ctx_, std::min(deadline, nextBeat) - now, clock_);
    bool placed = queue.Send(slice, body);
    slice.Cancel();
    if (placed) {
      Acknowledge();
      return HandOverResult::kPlaced;
    }
    // Send gives the same false for a closed queue, an ended context and a slice that ran out.
    // These tests tell them apart, and only the last case goes on to service the link.
    if (queue.Closed()) {
      // Its reader has gone: nobody reads it any more.
      Acknowledge();
      return HandOverResult::kDiscarded;
    }
    if (ctx_.Done()) return HandOverResult::kStopped;
    if (clock_.Monotonic() >= nextBeat) {
      if (base::Error err = SendToBroker(kMdpHeartbeat, {})) {
        logger_.Error("Worker: sending heartbeat failed", {Field("worker", service_), Field("error", err)});
      }
      nextBeat = clock_.Monotonic() + beat;
    }
    // The zero timeout takes only what has already arrived, so the next try at the queue is not
    // held up. Reading also refreshes liveness_, which keeps the next Recv from taking a long
    // hand-over for silence.
    while (poller_) {
      auto ready = poller_->Poll(base::Duration::zero());
      if (!ready.ok()) {
        logger_.Error("Worker: Polling worker's dealer socket failed", {Field("error", ready.error())});
        break;
      }
      if (ready->empty()) break;
      Incoming in = ReadOne();
      if (in.kind == Incoming::kFailed || in.kind == Incoming::kReconnected) {
        // The broker has forgotten this worker, and with it the request: it can no longer be
        // acknowledged, so it is not delivered either.
        CountDrop(std::move(body));
        if (in.kind == Incoming::kFailed) return errWorkerConnectingBroker;
        return HandOverResult::kDropped;
      }
      if (in.kind == Incoming::kRequest) {
        // The broker sends a busy worker no request; one that does has lost track of it.
        LogLazily(logger_, Level::kError, "Worker: Received REQUEST message while handing over another; dropped",
                  [&](auto log) { log({FramesField("message", in.body)}); });
      }
    }
  }
  return DropHeld(std::move(body));
}

void Worker::CountDrop(Frames body) {
  ++droppedTotal_;
  ++dropsUnreported_;
  lastDropped_ = std::move(body);
  ReportDrops(false);
}

// Has to run while the socket is open and just before it is closed, which is when the linger takes
// effect. The linger is the heartbeat interval kept within 1 to 10000 ms: 2.5 s gives 2500, 60 s
// gives 10000. If the send fails there is nothing to wait for, and the linger stays as it was.
void Worker::SayGoodbye() {
  if (!socket_ || SendToBroker(kMdpDisconnect, {})) return;
  // The socket keeps its DISCONNECT for a moment after it is closed, so that the broker gets it and
  // forgets the record; at worst the DISCONNECT is lost and the record expires with its silence.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.Heartbeat.Interval).count();
  (void)socket_->SetLinger(static_cast<int>(std::clamp<int64_t>(ms, 1, 10000)));
}

base::Result<HandOverResult> Worker::DropHeld(Frames body) {
  CountDrop(std::move(body));
  // Only a REPLY or a new registration makes the broker count this worker free again.
  SayGoodbye();
  // The goodbye has to come first, because this call closes the socket that carries the old
  // identity.
  if (base::Error err = ConnectToBroker()) {
    logger_.Error("Worker: Failed to connect to the broker", {Field("error", err)});
    return errWorkerConnectingBroker;
  }
  return HandOverResult::kDropped;
}

void Worker::ReportDrops(bool now) {
  if (dropsUnreported_ == 0) return;
  base::MonoTime t = clock_.Monotonic();
  // Without now, a drop 4 s after the last report is held and adds to the count of a later line.
  // dropsReported_ lets the first drop through, as lastDropReport_ means nothing until then.
  if (!now && dropsReported_ && t - lastDropReport_ < kWorkerDropReportInterval) return;
  LogLazily(logger_, Level::kError, "failed to write to the message channel", [&](auto log) {
    log({Field("count", static_cast<unsigned long long>(dropsUnreported_)), FramesField("collection", lastDropped_),
         Field("error", errWorkerQueueFull), Field("worker", service_)});
  });
  dropsUnreported_ = 0;
  lastDropped_.clear();
  dropsReported_ = true;
  lastDropReport_ = t;
}

// Restarts only a service that reports itself running although the broker is silent; a stopped one
// is left stopped. Recv calls this before its reconnect wait, which gives a restarted broker time
// to come up.
void Worker::VerifyBrokerHealth() {
  if (!watchdog_ || brokerServiceName_.empty()) return;
  std::shared_ptr<servicemonitoring::ServiceImp> svc = watchdog_->GetService(brokerServiceName_);
  if (!svc) {
    logger_.Errorf("Worker: the service {} where the broker is running was not found", brokerServiceName_);
    return;
  }
  // A state that cannot be read counts as not running.
  auto running = svc->IsRunning();
  bool isRunning = running.ok() && *running;
  if (!isRunning) return;
  if (svc->SinceLastStartAttempt(clock_) < restartInterval_) return;
  logger_.Infof("Worker: restarting {} due to failed ZMQ connection", brokerServiceName_);
  if (base::Error err = svc->RestartService()) {
    logger_.Errorf("Worker: error restarting {}: {}", brokerServiceName_, err);
  }
}

base::Error Worker::Close() {
  // Until its silence expires the broker would count a worker that left without a word as waiting,
  // and hand it requests that nobody acknowledges.
  SayGoodbye();
  return CloseSocket();
}

base::Error Worker::CloseSocket() {
  ReportDrops(true);
  if (!socket_) return {};
  // On failure the socket and poller stay, so a later call can try again. On success the poller
  // goes before the socket it points to.
  if (base::Error err = socket_->Close()) {
    logger_.Error("Worker: Failed to close the socket to the broker", {Field("error", err)});
    return err;
  }
  poller_.reset();
  socket_.reset();
  return {};
}

}  // namespace agent::zeromq
