#include "internal/zeromq/clientpool.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/zeromq/logging.h"

namespace agent::zeromq {

using fxlog::Field;
using fxlog::Level;
using SteadyClock = std::chrono::steady_clock;

const base::Error errClientPoolFull = base::Error::New("too many bus requests wait for their reply");

namespace {

// How long the task sleeps with nothing to wait for; a new request wakes it at once.
constexpr base::Duration kIdlePoll = std::chrono::seconds(1);
// Without its wake-up pair the task looks for new requests this often.
constexpr base::Duration kNoWakePoll = std::chrono::milliseconds(10);
// A held sender looks at its hold's context at least this often.
constexpr base::Duration kHoldSlice = std::chrono::milliseconds(100);

}  // namespace

base::Result<std::string> EncodeReplyFrames(const Frames& reply) {
  try {
    return nlohmann::json(reply).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
}

ClientPool::ClientPool(std::function<Config()> cfg, fxlog::Logger logger, std::shared_ptr<fileconfig::Watcher> fileCfg,
                       base::Duration wait, Limits limits, SocketFactory* sockets, Executor executor)
    : cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      fileCfg_(std::move(fileCfg)),
      wait_(wait),
      limits_(limits),
      sockets_(sockets ? *sockets : ZmqSockets()),
      executor_(std::move(executor)) {
  if (auto pair = NewWakePair(sockets_, "agent-bus-client-pool-")) {
    wakeIn_ = std::move(pair->in);
    wakeOut_ = std::move(pair->out);
  }
  watch_ = sockets_.NewWatch();
  if (wakeIn_) watch_->Add(wakeIn_.get());
  // Without the wake-up pair the task looks for news in slices; its senders need not add anything.
  sendersAdd_ = wakeIn_ && watch_->AddsWhileWaiting();
}

ClientPool::~ClientPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (wakeOut_) (void)wakeOut_->SendMessage({""});
  }
  slotFreed_.notify_all();
  if (task_.joinable()) task_.join();
  // Senders still held back see the stop and leave before the state goes.
  {
    std::unique_lock lock(mu_);
    slotFreed_.wait(lock, [&] { return holding_ == 0; });
  }
  for (Waiting& w : added_) closeClient(*w.client);
  for (auto& c : idle_) closeClient(*c);
  if (wakeOut_) (void)wakeOut_->Close();
  if (wakeIn_) (void)wakeIn_->Close();
}

ClientPool::Stats ClientPool::Snapshot() {
  std::lock_guard lock(mu_);
  return Stats{inFlight_, idle_.size(), connects_, expired_, refused_, held_};
}

size_t ClientPool::InFlight(const std::string& service) {
  std::lock_guard lock(mu_);
  auto it = destinations_.find(service);
  return it == destinations_.end() ? 0 : it->second.inFlight;
}

bool ClientPool::takeSlot(std::unique_lock<std::mutex>& lock, const std::string& service, const PooledSend& how) {
  Destination& d = destinations_[service];  // references stay valid while the entry is not erased
  const SteadyTime now = SteadyClock::now();
  // A service's run begins with its first request; only answers move it on, not expiries.
  if (d.progress == SteadyTime{}) d.progress = now;
  const SteadyTime until = now + std::chrono::duration_cast<SteadyClock::duration>(how.hold ? how.holdLimit : base::Duration{});
  bool counted = false;
  for (;;) {
    const bool serviceFull = d.inFlight >= limits_.maxInFlightPerService;
    if (!serviceFull && inFlight_ < limits_.maxInFlight) break;
    const SteadyTime t = SteadyClock::now();
    // A service that has answered nothing for a while holds nobody back: its requests would only
    // wait out their reply waits.
    const bool stalled = serviceFull && t - d.progress >= limits_.stall;
    if (stopping_ || !how.hold || how.hold->Done() || stalled || t >= until) {
      ++refused_;
      if (d.inFlight == 0 && d.holding == 0) destinations_.erase(service);
      return false;
    }
    if (!counted) {
      counted = true;
      ++held_;
    }
    // Woken by every freed slot; the waits are cut at the point where the service would count as
    // stalled, and at the hold's end (its context is looked at after each wake).
    SteadyTime wake = until;
    if (serviceFull) wake = std::min(wake, d.progress + std::chrono::duration_cast<SteadyClock::duration>(limits_.stall));
    wake = std::min(wake, t + std::chrono::duration_cast<SteadyClock::duration>(kHoldSlice));
    ++d.holding;
    ++holding_;
    slotFreed_.wait_until(lock, wake);
    --d.holding;
    --holding_;
    if (stopping_ && holding_ == 0) slotFreed_.notify_all();
  }
  ++d.inFlight;
  ++inFlight_;
  return true;
}

void ClientPool::freeSlot(const std::string& service, bool answered) {
  --inFlight_;
  auto it = destinations_.find(service);
  if (it != destinations_.end()) {
    Destination& d = it->second;
    --d.inFlight;
    if (answered) d.progress = SteadyClock::now();
    if (d.inFlight == 0 && d.holding == 0) destinations_.erase(it);
  }
  if (holding_ > 0) slotFreed_.notify_all();
}

base::Error ClientPool::Send(const std::string& service, Frames frames, PooledReply done, PooledSend how) {
  std::unique_ptr<Client> client;
  {
    std::unique_lock lock(mu_);
    if (stopping_) return base::Error::New("the bus client pool is stopped");
    if (!takeSlot(lock, service, how)) {
      if (stopping_) return base::Error::New("the bus client pool is stopped");
      return errClientPoolFull;
    }
    if (!task_.joinable()) task_ = std::thread([this] { run(); });
  }
  auto giveBack = [&] {
    std::lock_guard lock(mu_);
    freeSlot(service, false);
  };
  // An idle client is reused only while the broker it reached is still the one to reach (its port
  // file may have moved it); the others are closed.
  const Config cfg = cfg_();
  const std::string broker = ClientBrokerAddress(cfg, fileCfg_.get());
  std::vector<std::unique_ptr<Client>> stale;
  {
    std::lock_guard lock(mu_);
    while (!client && !idle_.empty()) {
      std::unique_ptr<Client> c = std::move(idle_.back());
      idle_.pop_back();
      if (c->Broker() == broker) {
        client = std::move(c);
      } else {
        stale.push_back(std::move(c));
      }
    }
  }
  for (auto& c : stale) closeClient(*c);
  if (!client) {
    auto made = NewClient(cfg, logger_, fileCfg_, &sockets_);
    if (!made.ok()) {
      logger_.Error("Failed to create the client", {Field("error", made.error())});
      giveBack();
      return made.error();
    }
    client = std::move(*made);
    std::lock_guard lock(mu_);
    ++connects_;
  }
  LogLazily(logger_, Level::kDebug, "ZeroMQ client is sending the message",
            [&](auto log) { log({FrameField("worker", service), FramesField("request", frames)}); });
  if (base::Error err = client->SendTaking(service, frames)) {
    LogLazily(logger_, Level::kError, "ZeroMQ client failed to send message to the broker",
              [&](auto log) { log({FramesField("request", frames), Field("error", err)}); });
    closeClient(*client);
    giveBack();
    return err;
  }
  const base::Duration wait = how.wait > base::Duration::zero() ? how.wait : wait_;
  const SteadyTime deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(wait);
  std::lock_guard lock(mu_);
  if (sendersAdd_) watch_->Add(client->PollSocket());
  added_.push_back(Waiting{std::move(client), deadline, service, std::move(done), std::move(how.onTask)});
  // Its reply wakes the task; so does the wake-up when the wait ends before the task looks anyway.
  if (!wakePending_ && wakeOut_ && (!sendersAdd_ || deadline < lookBy_)) {
    wakePending_ = true;
    (void)wakeOut_->SendMessage({""});
  }
  return {};
}

void ClientPool::CloseIdle() {
  std::vector<std::unique_ptr<Client>> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
  for (auto& c : idle) closeClient(*c);
}

void ClientPool::closeClient(Client& client) {
  if (base::Error err = client.Close()) logger_.Error("closing client socket failed", {Field("error", err)});
}

void ClientPool::release(std::unique_ptr<Client> client) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_ && idle_.size() < limits_.maxIdle) {
      idle_.push_back(std::move(client));
      return;
    }
  }
  closeClient(*client);
}

void ClientPool::finish(Waiting& w, base::Result<std::string> outcome) {
  {
    std::lock_guard lock(mu_);
    const bool timedOut = !outcome.ok() && base::Is(outcome.error(), errClientRecvTimedOut);
    freeSlot(w.service, outcome.ok());
    if (timedOut) ++expired_;
  }
  // What may wait (for room on the link, say) runs off this task, which must go on taking replies
  // and ending waits.
  std::function<void()> rest;
  if (w.onTask) {
    rest = w.onTask(std::move(outcome));
    if (!rest) return;
  } else {
    rest = [done = std::move(w.done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); };
  }
  auto call = std::make_shared<std::function<void()>>(std::move(rest));
  if (executor_ && executor_([call] { (*call)(); })) return;
  (*call)();
}

void ClientPool::run() {
  std::vector<Waiting> waiting;
  Watch& watch = *watch_;
  auto forget = [&](Waiting& w) { watch.Remove(w.client->PollSocket()); };
  // Takes the requests sent since (under mu_).
  auto take = [&] {
    for (Waiting& w : added_) {
      if (!sendersAdd_) watch.Add(w.client->PollSocket());
      waiting.push_back(std::move(w));
    }
    added_.clear();
  };
  bool woken = true;  // the wake-up socket may hold messages to take
  for (;;) {
    // The wake-ups are taken before the new requests: one sent after the requests were taken
    // stays for the next wait. (Taken after them, a wake-up for a request added in between was
    // lost, and that request waited unwatched until the idle poll, past its reply wait.)
    if (wakeIn_ && woken) {
      woken = false;
      DrainWakeUps(*wakeIn_);
    }
    auto now = SteadyClock::now();
    // The wait below ends by then at the latest: a sender whose wait ends later need not wake the task.
    const SteadyTime lookBy = now + std::chrono::duration_cast<SteadyClock::duration>(wakeIn_ ? kIdlePoll : kNoWakePoll);
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      take();
      wakePending_ = false;
      lookBy_ = lookBy;
    }
    // Waits that ran out: the client is closed, so that its late reply goes nowhere.
    auto expired = std::stable_partition(waiting.begin(), waiting.end(),
                                         [&](const Waiting& w) { return w.deadline > now; });
    std::vector<Waiting> ended(std::make_move_iterator(expired), std::make_move_iterator(waiting.end()));
    waiting.erase(expired, waiting.end());
    for (Waiting& w : ended) {
      forget(w);
      logger_.Error("client didn't receive a reply within the expiry time", {Field("error", errClientRecvTimedOut)});
      closeClient(*w.client);
      finish(w, errClientRecvTimedOut);
    }

    SteadyTime until = lookBy;
    for (const Waiting& w : waiting) until = std::min(until, w.deadline);
    // A poll rounds down to whole milliseconds: wait at least one, so that a deadline less than a
    // millisecond away does not spin.
    const base::Duration timeout = std::max<base::Duration>(
        std::chrono::duration_cast<base::Duration>(until - SteadyClock::now()), std::chrono::milliseconds(1));
    auto ready = watch.Wait(timeout);
    if (!ready.ok()) {
      logger_.Error("Client: Failed to poll the client socket", {Field("error", ready.error())});
      continue;
    }
    // A reply may come to a request sent during the wait.
    if (sendersAdd_ && !ready->empty()) {
      std::lock_guard lock(mu_);
      take();
    }
    for (Socket* s : *ready) {
      if (s == wakeIn_.get()) woken = true;
      auto it = std::find_if(waiting.begin(), waiting.end(),
                             [&](const Waiting& w) { return w.client->PollSocket() == s; });
      if (it == waiting.end()) continue;
      Waiting w = std::move(*it);
      waiting.erase(it);
      forget(w);
      auto reply = w.client->TakeReply();
      if (!reply.ok()) {
        logger_.Error("client didn't receive a reply within the expiry time", {Field("error", reply.error())});
        closeClient(*w.client);
        finish(w, reply.error());
        continue;
      }
      LogLazily(logger_, Level::kDebug, "zeromq client received reply within the expiry time",
                [&](auto log) { log({FramesField("reply", *reply)}); });
      auto encoded = EncodeReplyFrames(*reply);
      if (!encoded.ok()) {
        logger_.Error("marshalling the reply/ACK from worker failed", {Field("error", encoded.error())});
      }
      release(std::move(w.client));
      finish(w, std::move(encoded));
    }
  }
  for (Waiting& w : waiting) closeClient(*w.client);
}

}  // namespace agent::zeromq
