/*
 * Routes client requests to workers by service name over one router socket, and the replies back.
 * Run is the loop: it polls, passes each message to HandleMessage, and once per heartbeat interval
 * expires old requests and silent workers. A client request is queued in its Service, and Dispatch
 * pairs it with a waiting worker; a READY or REPLY makes a worker wait again and so triggers
 * Dispatch too. The maps own services and workers while the queues hold raw pointers, so a record
 * must leave the queues before it is freed. The calls go NewBroker, Bind, Run.
 */
#include "internal/zeromq/broker.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "internal/zeromq/logging.h"
#include "libs/base/text.h"
#include "libs/base/timer.h"

namespace agent::zeromq {

using fxlog::Field;
using fxlog::Level;

namespace {

constexpr base::Duration kPollSlice = std::chrono::milliseconds(100);

// Counts frame contents only: {"A", "", "hi"} is 1 + 0 + 2 = 3 bytes. Enqueue adds this sum to the
// totals and Dequeue subtracts it again.
size_t SizeOf(const Frames& frames) {
  size_t n = 0;
  for (const std::string& f : frames) n += f.size();
  return n;
}

// Removes each entry of the worker, not just the first: a worker that sends two replies in a row
// is queued twice, and an entry left behind by Delete would dangle.
void RemoveAll(std::deque<BrokerWorker*>& list, BrokerWorker* w) {
  list.erase(std::remove(list.begin(), list.end(), w), list.end());
}

}  // namespace

base::Error CheckLoopbackHost(const std::string& host) {
  if (IsLoopbackHost(host)) return {};
  return base::Errorf(
      "the broker host {} is not a loopback address; the bus has no authentication and is served on the loopback "
      "interface only (set ZEROMQ_BROKER_HOST to 127.0.0.1)",
      Quote(host));
}

base::Result<std::unique_ptr<BrokerWrapper>> NewBroker(const Config& cfg, const fxlog::Logger& logger,
                                                       SocketFactory& sockets, base::Clock& clock) {
  // Checked before any socket exists, so a refusal has nothing to release.
  if (base::Error err = CheckLoopbackHost(cfg.Broker.Host)) {
    logger.Error("Broker: refusing a broker host that is not a loopback address", {Field("error", err)});
    return err;
  }
  auto socket = sockets.NewSocket(SocketType::kRouter);
  if (!socket.ok()) {
    logger.Error("Broker: failed to create the router socket for the broker", {Field("error", socket.error())});
    return socket.error();
  }
  auto poller = sockets.NewPoller();
  // The poller gets the raw pointer. Moving the unique_ptr into the Broker below does not move the
  // socket itself, so the pointer stays valid.
  poller->Add(socket->get(), kPollIn);
  // libzmq applies this option to later binds only, so it has to be set before Bind.
  if (IsIPv6Host(cfg.Broker.Host)) {
    if (base::Error err = (*socket)->SetIPv6(true)) {
      logger.Error("Broker: failed to enable IPv6 for the router socket", {Field("error", err)});
      (void)(*socket)->Close();  // clean-up: the error to return is the one above
      return err;
    }
  }
  auto b = std::make_unique<Broker>(cfg, logger, std::move(*socket), std::move(poller), clock);
  // The loop's wake-up pair; without it the loop waits in slices.
  if (auto pair = NewWakePair(sockets, "agent-bus-broker-wake-")) b->SetWake(std::move(pair->in), std::move(pair->out));
  // Set here, ahead of Bind, because libzmq uses a new high watermark only for binds and connects
  // made afterwards.
  if (base::Error err = b->SetReceiveHighWatermark()) {
    logger.Error("Broker: failed to set the receive high watermark for the router socket", {Field("error", err)});
    (void)b->Close();  // clean-up: Close logs its own failure, the error to return is the one above
    return err;
  }
  return std::unique_ptr<BrokerWrapper>(std::make_unique<BrokerWrapperImpl>(std::move(b)));
}

// endpoint_ reads cfg before cfg_ moves from it. Members are initialised in the order of their
// declaration, so endpoint_ must stay declared ahead of cfg_ in the class.
Broker::Broker(Config cfg, fxlog::Logger logger, std::unique_ptr<BrokerSocket> socket, std::unique_ptr<Poller> poller,
               base::Clock& clock)
    : socket_(std::move(socket)),
      poller_(std::move(poller)),
      endpoint_(cfg.Broker.Scheme + "://" + cfg.Broker.Host + ":" + cfg.Broker.Port),
      cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      clock_(clock) {}

Broker::~Broker() { (void)Close(); }  // Close logs its own failure; nobody else to tell

base::Error Broker::SetReceiveHighWatermark() {
  if (!socket_) return base::Error::New("broker socket is closed");
  return socket_->SetRcvhwm(cfg_.Broker.RecvHighWatermark);
}

// Binds the configured endpoint, which is required, and then an in-process one, which is optional:
// when the second fails, localEndpoint_ stays unset and the call still succeeds.
base::Error Broker::Bind() {
  if (!socket_) return base::Error::New("broker socket is closed");
  if (base::Error err = socket_->Bind(endpoint_)) {
    return base::Wrapf("broker failed to bind to '{}': {}", endpoint_, err);
  }
  // The configured endpoint may leave the port to the system; the address read back holds the real
  // one, and GetPort parses that.
  auto last = socket_->LastEndpoint();
  if (!last.ok()) return base::Wrapf("broker failed to get last endpoint: {}", last.error());
  endpoint_ = *last;
  // In-process addresses belong to the process's libzmq context: a counter keeps brokers apart.
  static std::atomic<uint64_t> next{0};
  std::string local = "inproc://agent-bus-broker-" + std::to_string(++next);
  if (base::Error err = socket_->Bind(local)) {
    logger_.Warn("Broker: failed to bind the in-process address; local clients use TCP",
                 {Field("endpoint", local), Field("error", err)});
  } else {
    localEndpoint_ = std::move(local);
  }
  logger_.Info("Broker: is active at", {Field("endpoint", endpoint_)});
  return {};
}

base::Result<std::string> Broker::GetPort() const {
  size_t scheme_end = endpoint_.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) {
    return base::Errorf("parse {}: missing protocol scheme", Quote(endpoint_));
  }
  std::string_view host(endpoint_);
  host.remove_prefix(scheme_end + 3);
  host = host.substr(0, host.find('/'));
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return std::string();
  // In "[::1]" the last colon is at 2 and the bracket at 4, so that colon belongs to the address
  // and there is no port. In "[::1]:80" the colon at 5 follows the bracket, and the port is "80".
  // front() is valid because a colon was found.
  if (host.front() == '[' && host.find(']') > colon) return std::string();
  return std::string(host.substr(colon + 1));
}

// The receiving end belongs to the loop and needs no lock; the sending end is shared with the
// callbacks that call Signal, hence the mutex.
void Broker::SetWake(std::unique_ptr<Socket> in, std::unique_ptr<Socket> out) {
  poller_->Add(in.get(), kPollIn);
  wakeIn_ = std::move(in);
  std::lock_guard lock(wake_->mu);
  wake_->out = std::move(out);
}

// A ZeroMQ socket must not be used by two threads at once, so the send happens under the lock. The
// flag keeps repeated signals down to one message until TakeReady clears it. Once Close has reset
// `out`, a late signal does nothing.
void Broker::Wake::Signal() {
  std::lock_guard lock(mu);
  if (!out || signalled) return;
  signalled = true;
  (void)out->SendMessage({""});  // a full pipe means a wake-up is pending anyway
}

// Consumes wake-ups and returns true only if a socket other than the wake-up one is ready. A
// wake-up carries no data: its cause is found by the loop, which looks at the context and at `due`
// on its next turn.
bool Broker::TakeReady(const std::vector<Socket*>& ready) {
  bool broker = false;
  for (Socket* s : ready) {
    if (s != wakeIn_.get()) {
      broker = true;
      continue;
    }
    {
      std::lock_guard lock(wake_->mu);
      wake_->signalled = false;
    }
    DrainWakeUps(*wakeIn_);
  }
  return broker;
}

// Can be called again: after a success socket_ is null and the call returns at once, and after a
// failure socket_ is kept so that the next call tries once more. Run reads socket_ and wakeIn_
// without a lock, so this must not run beside the loop.
base::Error Broker::Close() {
  if (wakeIn_) {
    {
      // Taken so that no Signal is in the middle of a send when the socket goes away.
      std::lock_guard lock(wake_->mu);
      if (wake_->out) (void)wake_->out->Close();
      wake_->out.reset();
    }
    (void)wakeIn_->Close();  // the wake-up pair carries nothing to lose
    wakeIn_.reset();
  }
  if (!socket_) return {};
  if (base::Error err = socket_->Close()) {
    logger_.Error("Broker: failed to close the broker socket", {Field("error", err)});
    return err;
  }
  socket_.reset();
  localEndpoint_.clear();
  return {};
}

void Broker::Run(const base::Context& ctx) {
  logger_.Debug("Broker: Starting...");
  // The callbacks hold their own reference to the Wake and none to the Broker, so a timer that
  // fires late still finds a living object.
  std::shared_ptr<Wake> wake = wake_;
  wake->due = false;
  // One-shot timer, armed again after each pass. The interval therefore runs from the end of one
  // pass, and passes cannot pile up when one takes long.
  auto arm = [&] {
    return clock_.AfterFunc(cfg_.Heartbeat.Interval, [wake] {
      wake->due = true;
      wake->Signal();
    });
  };
  std::shared_ptr<base::TimerHandle> beat = arm();
  base::OnDone ended(ctx, [wake] { wake->Signal(); });
  // Woken by both, the loop waits up to an interval; else in slices short enough that the end of
  // the context and the pass are seen soon.
  const base::Duration wait =
      wakeIn_ ? cfg_.Heartbeat.Interval : std::min<base::Duration>(cfg_.Heartbeat.Interval, kPollSlice);
  for (;;) {
    if (ctx.Done()) {
      beat->Stop();
      logger_.Info("Context cancelled! Exiting zeroMQ broker.");
      return;
    }
    // Looked at on each turn, before polling, so steady traffic cannot hold off the pass. The
    // exchange clears the flag in the same step that reads it.
    if (wake->due.exchange(false)) {
      // Heartbeats already waiting in the socket are read first; otherwise a worker that did
      // report in time could be expired by the pass just because the loop was busy.
      ReadQueued(ctx);
      HeartbeatPass();
      Publish();
      beat = arm();
      continue;
    }
    auto ready = poller_->Poll(wait);
    if (!ready.ok()) {
      logger_.Error("Broker: Poll returned error", {Field("error", ready.error())});
      continue;
    }
    // After a wake-up alone there is nothing to receive, and the next turn finds out why it came.
    if (!TakeReady(*ready) || !socket_) continue;
    // One message per turn, so that the context and the pass are checked between messages.
    ReadOne();
    Publish();
  }
}

void Broker::ReadOne() {
  // Does not block: should the message be gone after all, the loop gets an error to log instead of
  // hanging.
  auto msg = socket_->RecvMessage(kDontWait);
  if (!msg.ok()) {
    logger_.Error("Broker: RecvMessage failed", {Field("error", msg.error())});
    return;
  }
  if (msg->empty()) return;
  HandleMessage(std::move(*msg));
}

void Broker::ReadQueued(const base::Context& ctx) {
  // Bounded by one interval, so that a peer that never stops sending cannot hold off the pass.
  base::MonoTime until = clock_.Monotonic() + cfg_.Heartbeat.Interval;
  while (socket_ && !ctx.Done() && clock_.Monotonic() < until) {
    // A zero timeout only asks what is there now, so the reading ends as soon as the queue is
    // empty.
    auto ready = poller_->Poll(base::Duration::zero());
    if (!ready.ok() || !TakeReady(*ready)) return;
    ReadOne();
  }
}

// Copies the loop's counters into atomics for readers on other threads. Relaxed order makes each
// number valid by itself, but a reader may see some from before and some from after an update.
void Broker::Publish() {
  pubServices_.store(services_.size(), std::memory_order_relaxed);
  pubQueued_.store(queued_, std::memory_order_relaxed);
  pubQueuedBytes_.store(queuedBytes_, std::memory_order_relaxed);
  pubWorkers_.store(workers_.size(), std::memory_order_relaxed);
  pubWaiting_.store(waitingWorkers_.size(), std::memory_order_relaxed);
  pubDropped_.store(dropped_, std::memory_order_relaxed);
  pubExpired_.store(expired_, std::memory_order_relaxed);
}

BrokerStats Broker::PublishedStats() const {
  return BrokerStats{pubServices_.load(std::memory_order_relaxed), pubQueued_.load(std::memory_order_relaxed),
                     pubQueuedBytes_.load(std::memory_order_relaxed), pubWorkers_.load(std::memory_order_relaxed),
                     pubWaiting_.load(std::memory_order_relaxed), pubDropped_.load(std::memory_order_relaxed),
                     pubExpired_.load(std::memory_order_relaxed)};
}

// Expects the frames sender, delimiter, header, then payload, and chooses the handler by the
// header. Errors of the handlers end here as log lines, so a bad message does not stop the loop.
void Broker::HandleMessage(Frames msg) {
  // Pads a short message with empty frames, so that the accesses to frames 0 and 2 and the start
  // of the payload at 3 stay in range.
  msg.resize(std::max<size_t>(msg.size(), 3));
  std::string sender = std::move(msg[0]);
  std::string header = std::move(msg[2]);
  Frames payload(std::make_move_iterator(msg.begin() + 3), std::make_move_iterator(msg.end()));
  if (header == kMdpClient) {
    LogLazily(logger_, Level::kDebug, "Broker: received message from client", [&](auto log) {
      log({Field("sender", Quote(sender)), Field("header", header), FramesField("msg", payload)});
    });
    if (base::Error err = ClientMsg(sender, std::move(payload))) {
      logger_.Error("Broker: Processing the client message failed", {Field("error", err)});
    }
  } else if (header == kMdpWorker) {
    LogLazily(logger_, Level::kDebug, "Broker: received message from worker", [&](auto log) {
      log({Field("sender", Quote(sender)), Field("header", header), FramesField("msg", payload)});
    });
    if (base::Error err = WorkerMsg(sender, std::move(payload))) {
      logger_.Error("Broker: Processing the worker message failed", {Field("error", err)});
    }
  } else {
    LogLazily(logger_, Level::kInfo, "Broker: Invalid message",
              [&](auto log) { log({FrameField("header", header), FramesField("body", payload)}); });
  }
}

// Turns {service, body...} into a queued request {sender, "", body...}. From client "A", {"echo",
// "hi"} becomes {"A", "", "hi"} in service "echo". The sender travels with the request because the
// worker returns it in its reply, where it addresses the client.
base::Error Broker::ClientMsg(const std::string& sender, Frames payload) {
  if (sender.empty()) {
    LogLazily(logger_, Level::kError, "Broker: Message sender is empty",
              [&](auto log) { log({FramesField("message", payload)}); });
    return base::Wrapf("msg: {}: {}", FormatFrames(payload), errBrokerMsgSenderNil);
  }
  if (payload.size() < ClientMsgMinLength) {
    LogLazily(logger_, Level::kError, "Broker: Message is too short",
              [&](auto log) { log({FramesField("message", payload), Field("sender", Quote(sender))}); });
    return base::Wrapf("msg: {}, sender: {}: {}", FormatFrames(payload), sender, errBrokerMsgTooShort);
  }
  Service* service = FindOrCreateService(payload[0]);
  Frames request;
  request.reserve(payload.size() + 1);
  request.push_back(sender);
  request.emplace_back();
  for (size_t i = 1; i < payload.size(); ++i) request.push_back(std::move(payload[i]));
  LogLazily(logger_, Level::kDebug, "Broker: Dispatching ClientMSg",
            [&](auto log) { log({Field("sender", Quote(sender)), FramesField("msg", request)}); });
  // Receives the frames of the request that failed to go out. As the oldest is sent first, that
  // need not be the one just added.
  Frames unsent;
  if (base::Error err = Dispatch(service, std::move(request), &unsent)) {
    LogLazily(logger_, Level::kError, "Broker: Dispatch failed",
              [&](auto log) { log({FramesField("msg", unsent), Field("error", err)}); });
    return err;
  }
  return {};
}

// Handles {command, rest...} from a worker. A record is created for an unknown sender before the
// command is looked at, so each branch has a `w` to work with; `registered` tells whether it
// existed before. Delete frees `w`, so a branch must return without touching it afterwards.
base::Error Broker::WorkerMsg(const std::string& sender, Frames payload) {
  if (sender.empty()) {
    LogLazily(logger_, Level::kError, "Broker: Message sender is empty",
              [&](auto log) { log({FramesField("message", payload)}); });
    return base::Wrapf("msg: {}: {}", FormatFrames(payload), errBrokerMsgSenderNil);
  }
  std::string command = payload.empty() ? std::string() : payload[0];
  Frames rest;
  if (payload.size() > 1) rest.assign(std::make_move_iterator(payload.begin() + 1), std::make_move_iterator(payload.end()));

  auto it = workers_.find(sender);
  bool registered = it != workers_.end();
  BrokerWorker* w;
  if (registered) {
    w = it->second.get();
  } else {
    auto rec = std::make_unique<BrokerWorker>();
    rec->broker = this;
    rec->identity = sender;
    rec->idString = Quote(sender);
    w = rec.get();
    workers_.emplace(sender, std::move(rec));
    logger_.Info("Broker: Added a new worker", {Field("worker", w->idString)});
  }

  if (command == kMdpReady) {
    // READY is accepted once per record. A second one drops the worker and tells it to disconnect,
    // so that it is not counted twice in its service.
    if (registered) {
      logger_.Error("Broker: Deleting the worker", {Field("sender", w->idString), Field("id_string", w->idString)});
      Delete(w, true);
      return {};
    }
    if (rest.size() < WorkerReadyMsgMinLength) {
      LogLazily(logger_, Level::kError, "Broker: Message is too short",
                [&](auto log) { log({FramesField("message", payload), Field("sender", w->idString)}); });
      return base::Wrapf("msg: {}, sender: {}: {}", FormatFrames(payload), sender, errBrokerMsgTooShort);
    }
    logger_.Info("Broker: Received READY message from worker", {Field("sender", w->idString)});
    LogLazily(logger_, Level::kDebug, "Broker: Attaching the worker",
              [&](auto log) { log({Field("sender", w->idString), FrameField("content", rest[0])}); });
    w->service = FindOrCreateService(rest[0]);
    // Paired with the decrement in Delete. ForgetIfUnused relies on this count to keep the service
    // alive while `w` points to it.
    ++w->service->workers;
    Waiting(w);
    return {};
  }

  if (command == kMdpReply) {
    // Both are checked because a record can exist without a service, for example after a READY
    // that was too short.
    if (!registered || w->service == nullptr) {
      LogLazily(logger_, Level::kError, "Broker: Got REPLY from worker but worker is not found",
                [&](auto log) { log({Field("sender", w->idString), FramesField("msg", rest)}); });
      Delete(w, true);
      return {};
    }
    if (rest.size() < WorkerReplyMsgMinLength) {
      LogLazily(logger_, Level::kError, "Broker: Message is too short",
                [&](auto log) { log({FramesField("message", payload), Field("sender", w->idString)}); });
      return base::Wrapf("msg: {}, sender: {}: {}", FormatFrames(payload), sender, errBrokerMsgTooShort);
    }
    if (logger_.Enabled(Level::kDebug)) {
      logger_.Debug("Broker: Received REPLY message from WORKER", {Field("sender", w->idString)});
    }
    // The reply may or may not carry a delimiter after the client address. {"A", "", "ok"} starts
    // its body at 2 and {"A", "ok"} at 1. Reading rest[1] relies on WorkerReplyMsgMinLength being
    // at least 2.
    size_t first = 1;
    if (rest[1].empty()) first = 2;
    Frames out;
    out.reserve(rest.size() + 3);
    out.push_back(std::move(rest[0]));
    out.emplace_back();
    out.emplace_back(kMdpClient);
    // The client gets {"A", "", kMdpClient, "echo", "ok"}: its address for the router socket, then
    // the same envelope it used for the request. The log below skips these four frames.
    out.push_back(w->service->name);
    for (size_t i = first; i < rest.size(); ++i) out.push_back(std::move(rest[i]));
    if (base::Error err = socket_ ? socket_->SendMessage(out) : base::Error::New("broker socket is closed")) {
      LogLazily(logger_, Level::kError, "Broker: sending reply to client failed", [&](auto log) {
        log({Field("sender", w->idString), FramesField("msg", std::span(out).subspan(4)), Field("error", err)});
      });
      return err;
    }
    Waiting(w);
    return {};
  }

  if (command == kMdpHeartbeat) {
    if (logger_.Enabled(Level::kDebug)) {
      logger_.Debug("Broker: Received HEARTBEAT message from WORKER", {Field("sender", w->idString)});
    }
    if (registered) {
      // Only the deadline moves; the worker keeps its place in the queues.
      w->expiry = clock_.Monotonic() + cfg_.ExpirySpan();
    } else {
      logger_.Error("Broker: Got HEARTBEAT from worker but worker is not found", {Field("sender", w->idString)});
      // Removes the record created a moment ago, after telling the sender to disconnect.
      Delete(w, true);
    }
    return {};
  }

  if (command == kMdpDisconnect) {
    logger_.Info("Broker: Received DISCONNECT message from WORKER", {Field("sender", w->idString)});
    Delete(w, false);
    return {};
  }

  LogLazily(logger_, Level::kError, "Broker: Received invalid input message", [&](auto log) {
    log({Field("sender", w->idString), FramesField("content", rest), FrameField("command", command)});
  });
  // An unknown command costs the worker its registration, and no disconnect message is sent to it.
  Delete(w, false);
  return {};
}

// Visits the waiting workers only; one that is busy with a request is in neither queue, so it gets
// no heartbeat and is not expired here.
void Broker::HeartbeatPass() {
  base::MonoTime now = clock_.Monotonic();
  ExpireRequests(now);
  // The list as it stood when the pass began, each worker once; deletions during the pass
  // neither skip nor repeat anyone.
  std::vector<std::string> snapshot;
  snapshot.reserve(waitingWorkers_.size());
  std::unordered_set<std::string> seen;
  for (BrokerWorker* w : waitingWorkers_) {
    if (seen.insert(w->identity).second) snapshot.push_back(w->identity);
  }
  for (const std::string& id : snapshot) {
    // Looked up again by identity, as a pointer kept from the snapshot could belong to a worker
    // deleted since.
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    BrokerWorker* w = it->second.get();
    if (w->expiry < now) {
      logger_.Info("Broker: Deleting expired worker", {Field("worker", w->idString)});
      Delete(w, false);
      continue;
    }
    if (logger_.Enabled(Level::kDebug)) logger_.Debug("Broker: sending heartbeat", {Field("worker", w->idString)});
    if (base::Error err = w->Send(kMdpHeartbeat, {})) {
      logger_.Error("Broker: sending heartbeat failed", {Field("error", err)});
    }
  }
}

// The map holds unique_ptrs, so the returned pointer survives later insertions. It is valid until
// ForgetIfUnused erases the service.
Service* Broker::FindOrCreateService(const std::string& name) {
  auto it = services_.find(name);
  if (it != services_.end()) return it->second.get();
  auto s = std::make_unique<Service>();
  s->broker = this;
  s->name = name;
  Service* out = s.get();
  services_.emplace(name, std::move(s));
  logger_.Info("Broker: Added a new service", {FrameField("service", name)});
  return out;
}

// Keeps the map from growing with names nobody uses any more. With no workers and no requests, no
// worker record and no byArrival_ entry points to the service. `s` may be gone after the call.
void Broker::ForgetIfUnused(Service* s) {
  if (s->workers == 0 && s->requests.empty()) services_.erase(s->name);
}

// Needs w->service to be set. Workers join at the back and Dispatch takes from the front, so the
// one waiting longest is served first. If requests are queued, the worker may leave the queues
// again before this returns.
void Broker::Waiting(BrokerWorker* w) {
  waitingWorkers_.push_back(w);
  w->service->waitingWorkers.push_back(w);
  w->expiry = clock_.Monotonic() + cfg_.ExpirySpan();
  if (base::Error err = Dispatch(w->service, {})) {
    logger_.Error("Worker: Failed to dispatch message", {Field("error", err)});
  }
}

// Adds the request, if there is one, then pairs waiting workers with queued requests until either
// runs out. Waiting calls it with an empty request just to do the pairing.
base::Error Broker::Dispatch(Service* s, Frames request, Frames* unsent) {
  if (!request.empty()) Enqueue(s, std::move(request));
  // A request handed on is one whose sender still waits for the acknowledgement.
  if (!s->waitingWorkers.empty()) ExpireRequests(clock_.Monotonic());
  // `s` is still valid although ExpireRequests may forget services: a waiting worker keeps its
  // worker count above zero.
  while (!s->waitingWorkers.empty() && !s->requests.empty()) {
    BrokerWorker* w = s->waitingWorkers.front();
    s->waitingWorkers.pop_front();
    // The worker must leave both queues together, or the heartbeat pass would still treat it as
    // waiting.
    RemoveAll(waitingWorkers_, w);
    Frames next = Dequeue(s);
    if (logger_.Enabled(Level::kDebug)) {
      logger_.Debug("Service: Sending message to worker", {Field("worker", w->idString)});
    }
    if (base::Error err = w->SendTaking(kMdpRequest, next)) {
      LogLazily(logger_, Level::kError, "Service: sending request to worker failed",
                [&](auto log) { log({FramesField("msg", next), Field("error", err)}); });
      if (unsent) *unsent = std::move(next);
      return err;
    }
  }
  return {};
}

// Stores a request and then enforces two sets of limits, first those of the service and then those
// of the whole broker. The request must not be empty, since its first frame is read as the sender.
void Broker::Enqueue(Service* s, Frames request) {
  // Measured before the frames are moved away below.
  size_t bytes = SizeOf(request);
  const uint64_t seq = nextSeq_++;
  s->requests.push_back(Service::Request{std::move(request), clock_.Monotonic(), seq});
  // Sequence numbers only rise, and each service queues in that order. The lowest entry here
  // therefore names the service whose front request is the oldest of the broker.
  byArrival_.emplace(seq, s);
  s->requestBytes += bytes;
  ++queued_;
  queuedBytes_ += bytes;
  // Both limits are needed: many tiny requests reach the count first, a few large ones the bytes.
  while (s->requests.size() > kMaxQueuedRequests || s->requestBytes > cfg_.MaxServiceBytes()) {
    Frames dropped = Dequeue(s);
    LogLazily(logger_, Level::kWarn, "Broker: Dropping the oldest waiting request of a full service", [&](auto log) {
      log({FrameField("service", s->name), Field("sender", Quote(dropped.front())), Field("bytes", SizeOf(dropped)),
           Field("waiting", s->requests.size())});
    });
  }
  // Then all services together, oldest first. The new request is the newest of all and within its
  // service's bounds, which are smaller, so it stays and `s` is never left empty here.
  size_t count = 0, freed = 0;
  std::string oldest;
  while (queued_ > kMaxBrokerQueuedRequests || queuedBytes_ > cfg_.Broker.MaxQueuedBytes) {
    Service* o = byArrival_.begin()->second;
    if (count == 0) oldest = o->name;
    // Removes exactly the request that begin() stands for, so the index moves on to the next
    // oldest.
    freed += SizeOf(Dequeue(o));
    ++count;
    // `s` is spared because the caller goes on using it.
    if (o != s) ForgetIfUnused(o);
  }
  if (count > 0) {
    dropped_ += count;
    LogLazily(logger_, Level::kWarn, "Broker: Dropping the oldest waiting requests of the broker", [&](auto log) {
      log({Field("count", count), Field("bytes", freed), FrameField("service", oldest), Field("waiting", queued_),
           Field("dropped", dropped_)});
    });
  }
}

// Drops requests from the oldest on and stops at the first that is young enough, since those after
// it arrived later. A request that waited exactly MaxRequestWait is kept. Callers must not rely on
// a service pointer afterwards unless that service has a worker.
void Broker::ExpireRequests(base::MonoTime now) {
  size_t count = 0, freed = 0;
  std::string oldest;
  while (!byArrival_.empty()) {
    Service* o = byArrival_.begin()->second;
    if (now - o->requests.front().since <= cfg_.MaxRequestWait()) break;
    // The name is copied because ForgetIfUnused may free the service before the log line is
    // written.
    if (count == 0) oldest = o->name;
    freed += SizeOf(Dequeue(o));
    ++count;
    ForgetIfUnused(o);
  }
  if (count == 0) return;
  expired_ += count;
  LogLazily(logger_, Level::kWarn, "Broker: Dropping requests that waited too long for a worker", [&](auto log) {
    log({Field("count", count), Field("bytes", freed), FrameField("service", oldest),
         Field("max age", base::FormatDuration(cfg_.MaxRequestWait())), Field("expired", expired_)});
  });
}

// Takes the front request out of the queue, the index and the totals together; the queue must not
// be empty. Queued frames must not be changed, or the size subtracted here would differ from the
// one added and the totals would drift.
Frames Broker::Dequeue(Service* s) {
  byArrival_.erase(s->requests.front().seq);
  Frames out = std::move(s->requests.front().frames);
  s->requests.pop_front();
  size_t bytes = SizeOf(out);
  s->requestBytes -= bytes;
  --queued_;
  queuedBytes_ -= bytes;
  return out;
}

// Unlinks the worker from both queues before its record is freed, then lets go of the service if
// this was its last user. `w` is invalid on return.
void Broker::Delete(BrokerWorker* w, bool disconnect) {
  if (disconnect) {
    logger_.Info("Broker: Sending disconnect message to worker", {Field("worker", w->idString)});
    // Sent first, as Send needs the living record for the address. A failure is logged and the
    // deletion goes on.
    if (base::Error err = w->Send(kMdpDisconnect, {})) {
      logger_.Error("Broker: Sending disconnect message to the worker failed", {Field("error", err)});
    }
  }
  Service* s = w->service;
  if (s) {
    RemoveAll(s->waitingWorkers, w);
    --s->workers;
  }
  RemoveAll(waitingWorkers_, w);
  // Copied for the log line below, which runs after the record is gone.
  std::string id = w->idString;
  workers_.erase(w->identity);
  logger_.Info("Broker: Deleted the worker", {Field("worker", id)});
  if (s) ForgetIfUnused(s);
}

base::Error BrokerWorker::Send(std::string_view command, const Frames& frames) {
  // SendTaking moves the frames out of its argument, and the caller's are const.
  Frames copy = frames;
  return SendTaking(command, copy);
}

// Puts four envelope frames in front of the body: worker "W" receives {"W", "", kMdpWorker,
// command, body...}. The body is moved, not copied, and given back to `frames` if the send fails,
// so that the caller can still log it.
base::Error BrokerWorker::SendTaking(std::string_view command, Frames& frames) {
  LogLazily(broker->logger_, Level::kDebug, "Broker: sending command to worker",
            [&](auto log) { log({Field("command", CommandName(command)), FramesField("body", frames)}); });
  Frames msg;
  msg.reserve(frames.size() + 4);
  msg.push_back(identity);
  msg.emplace_back();
  msg.emplace_back(kMdpWorker);
  msg.emplace_back(command);
  msg.insert(msg.end(), std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
  base::Error err =
      broker->socket_ ? broker->socket_->SendMessageTaking(msg) : base::Error::New("broker socket is closed");
  // Skips the four envelope frames. `frames` kept its length when its strings were moved out, so
  // each has its slot to return to; this relies on a failed send leaving `msg` whole.
  if (err) std::move(msg.begin() + 4, msg.end(), frames.begin());
  if (err) broker->logger_.Error("Broker: Failed to send message", {Field("error", err)});
  return err;
}

// Reads the live containers and counters without a lock, so it belongs on the loop's thread;
// PublishedStats serves the others.
BrokerStats Broker::Stats() const {
  BrokerStats st;
  st.services = services_.size();
  st.queuedRequests = queued_;
  st.queuedBytes = queuedBytes_;
  st.workers = workers_.size();
  st.waitingWorkers = waitingWorkers_.size();
  st.droppedRequests = dropped_;
  st.expiredRequests = expired_;
  return st;
}

// Longest waiting first; a worker queued twice is listed twice.
std::vector<std::string> Broker::WaitingIdentities() const {
  std::vector<std::string> out;
  for (BrokerWorker* w : waitingWorkers_) out.push_back(w->identity);
  return out;
}

}  // namespace agent::zeromq
