// A bus facade for the tests of the bus's users: records every request sent, answers it as told
// (an acknowledgement, a closed hand-off, nothing, or a send error), and hands each worker's
// request queue to the test. Included by tests only.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/zeromq/zeromq.h"

namespace agent::zeromq::testing {

class ScriptedZeroMq final : public ZeroMq {
 public:
  enum class Ack { kReply, kClose, kNone };
  struct Sent {
    std::string service;
    Frames frames;
  };

  class ClientHelper final : public NewClientHelper {
   public:
    explicit ClientHelper(base::Duration t) : timeout(t) {}
    base::Duration GetRecvTimeout() override { return timeout; }
    base::Result<std::unique_ptr<ClientWrapper>> NewClient(const Config&, const fxlog::Logger&,
                                                           std::shared_ptr<fileconfig::Watcher>) override {
      return base::Error::New("not used");
    }
    base::Duration timeout;
  };

  // A client of the fake: its sends are recorded like CreateClientAndSendMessage's.
  class Client final : public ClientWrapper {
   public:
    explicit Client(ScriptedZeroMq* bus) : bus_(bus) {}
    base::Error Close() override {
      {
        std::lock_guard lock(bus_->mu_);
        ++bus_->closed_clients;
      }
      bus_->cv_.notify_all();
      return {};
    }
    base::Result<Frames> Recv() override { return base::Error::New("not used"); }
    base::Error Send(const std::string& service, const Frames& frames) override { return bus_->Record(service, frames); }

   private:
    ScriptedZeroMq* bus_;
  };

  explicit ScriptedZeroMq(base::Duration recvTimeout = std::chrono::milliseconds(200))
      : client_(std::make_shared<ClientHelper>(recvTimeout)) {}

  base::Error CreateAndRunWorker(const base::Context& ctx, RequestQueue queue, const std::string& service,
                                 std::vector<BrokerWatchdogConfig>) override {
    return RunWorkerWithRetry(ctx, queue, service, {});
  }
  base::Error CreateClientAndSendMessage(const std::string& service, AckChannel ack, Frames frames) override {
    if (base::Error err = Record(service, frames)) return err;
    Ack how;
    {
      std::lock_guard lock(mu_);
      how = ack_;
    }
    if (how == Ack::kReply) ack.TrySend("[\"worker received the message\"]");
    if (how == Ack::kClose) ack.Close();
    return {};
  }
  // Answered as CreateClientAndSendMessage is, at once: kNone ends as a wait that ran out, kClose
  // as a client error.
  base::Error SendOverPooledClient(const std::string& service, Frames frames, PooledReply done,
                                   PooledSend send = {}) override {
    if (base::Error err = Record(service, frames)) return err;
    Ack how;
    {
      std::lock_guard lock(mu_);
      how = ack_;
    }
    // As the pool does: the callback on its task first, when there is one, then what it left.
    auto end = [&](base::Result<std::string> outcome) {
      if (!send.onTask) return done(std::move(outcome));
      if (auto rest = send.onTask(std::move(outcome))) rest();
    };
    if (how == Ack::kReply) end(std::string("[\"worker received the message\"]"));
    if (how == Ack::kClose) end(base::Error::New("client closed"));
    if (how == Ack::kNone) end(errClientRecvTimedOut);
    return {};
  }
  std::shared_ptr<NewClientHelper> GetClient() override { return client_; }
  base::Result<std::unique_ptr<ClientWrapper>> NewClient(const fxlog::Logger&) override {
    std::lock_guard lock(mu_);
    if (newClientError) return newClientError;
    return std::unique_ptr<ClientWrapper>(std::make_unique<Client>(this));
  }
  base::Error RunBrokerWithRetry(const base::Context&, std::shared_ptr<base::BackOff>) override { return {}; }
  // Hands the queue to the test and waits for the end of the context, as a worker does.
  base::Error RunWorkerWithRetry(const base::Context& ctx, RequestQueue queue, const std::string& service,
                                 std::vector<BrokerWatchdogConfig>) override {
    base::Duration linger;
    {
      std::lock_guard lock(mu_);
      workers_[service] = queue;
      ++workersRunning_;
      linger = workerLinger;
    }
    cv_.notify_all();
    ctx.Wait();
    std::this_thread::sleep_for(linger);
    std::lock_guard lock(mu_);
    --workersRunning_;
    return {};
  }
  // The worker runs that have not returned.
  int WorkersRunning() {
    std::lock_guard lock(mu_);
    return workersRunning_;
  }
  // The sends that have not returned.
  int SendsRunning() {
    std::lock_guard lock(mu_);
    return sendsRunning_;
  }
  bool WaitBrokerStopped(base::Duration) override { return true; }

  // `fn`, when set, runs after each request is recorded and before it is answered (a test peer
  // reacting to what was sent).
  void OnSend(std::function<void(const Sent&)> fn) {
    std::lock_guard lock(mu_);
    onSend_ = std::move(fn);
  }
  void SetAck(Ack how) {
    std::lock_guard lock(mu_);
    ack_ = how;
  }
  void FailSends(base::Error err) {
    std::lock_guard lock(mu_);
    sendError_ = std::move(err);
  }
  // The request queue of the worker of `service`, once it runs (waits up to 5 s).
  std::optional<RequestQueue> Worker(const std::string& service) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return workers_.count(service) > 0; })) return std::nullopt;
    return workers_.at(service);
  }
  // Waits (up to 5 s) until at least `n` requests were sent; returns them all.
  std::vector<Sent> WaitSent(size_t n, base::Duration timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
    return sent_;
  }
  // Waits (up to 5 s) until at least `n` clients were closed; returns how many were.
  int WaitClosed(int n, base::Duration timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_clients >= n; });
    return closed_clients;
  }
  std::vector<Sent> SentNow() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  base::Error newClientError;
  int closed_clients = 0;
  // How long a worker takes to return once its context has ended (closing its socket, say); set
  // before the workers start.
  base::Duration workerLinger{0};
  // How long each send takes once it was recorded (a slow socket); set before the sends start.
  base::Duration sendLinger{0};

 private:
  base::Error Record(const std::string& service, const Frames& frames) {
    std::function<void(const Sent&)> hook;
    base::Duration linger;
    {
      std::lock_guard lock(mu_);
      if (sendError_) return sendError_;
      sent_.push_back(Sent{service, frames});
      hook = onSend_;
      linger = sendLinger;
      ++sendsRunning_;
    }
    cv_.notify_all();
    if (hook) hook(Sent{service, frames});
    std::this_thread::sleep_for(linger);
    std::lock_guard lock(mu_);
    --sendsRunning_;
    return {};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Ack ack_ = Ack::kReply;
  base::Error sendError_;
  std::function<void(const Sent&)> onSend_;
  std::vector<Sent> sent_;
  std::map<std::string, RequestQueue> workers_;
  int workersRunning_ = 0;
  int sendsRunning_ = 0;
  std::shared_ptr<ClientHelper> client_;
};

}  // namespace agent::zeromq::testing
