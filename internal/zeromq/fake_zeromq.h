// A bus facade for the tests of components that use the bus: it records every request sent through
// it and answers each with what the test chose (an acknowledgement, a closed hand-off, nothing, or
// a send error), and it runs no worker of its own. Included by tests only.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/zeromq/zeromq.h"

namespace agent::zeromq::testing {

class FakeZeroMq final : public ZeroMq {
 public:
  struct Sent {
    std::string service;
    Frames frames;
  };
  enum class Answer { kAck, kClose, kNothing, kSendError };

  // What the next requests get; kAck by default. `on_send`, when set, runs after each request
  // is recorded and before it is answered (a test peer reacting to what was sent).
  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = a;
  }
  void OnSend(std::function<void(const Sent&)> fn) {
    std::lock_guard lock(mu_);
    on_send_ = std::move(fn);
  }

  base::Error CreateClientAndSendMessage(const std::string& service, AckChannel ack, Frames frames) override {
    std::function<void(const Sent&)> hook;
    Answer answer;
    Sent sent{service, std::move(frames)};
    {
      std::lock_guard lock(mu_);
      answer = answer_;
      if (answer == Answer::kSendError) return base::Error::New("failed to send the request");
      sent_.push_back(sent);
      hook = on_send_;
    }
    cv_.notify_all();
    if (hook) hook(sent);
    if (answer == Answer::kAck) (void)ack.TrySend(R"(["worker received the message"])");  // room for one
    if (answer == Answer::kClose) ack.Close();
    if (answer == Answer::kNothing) {
      std::lock_guard lock(mu_);
      pending_.push_back(ack);  // kept open until the fake goes
    }
    return {};
  }

  std::vector<Sent> SentRequests() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits (real time) until at least `n` requests were sent; false when they were not within `timeout`.
  bool WaitSent(size_t n, base::Duration timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
  }

  // Workers run until their context ends, receiving nothing.
  base::Error CreateAndRunWorker(const base::Context& ctx, RequestQueue, const std::string& service,
                                 std::vector<BrokerWatchdogConfig>) override {
    {
      std::lock_guard lock(mu_);
      workers_.push_back(service);
    }
    ctx.Wait();
    return base::kErrCanceled;
  }
  base::Error RunWorkerWithRetry(const base::Context& ctx, RequestQueue queue, const std::string& service,
                                 std::vector<BrokerWatchdogConfig> settings) override {
    return CreateAndRunWorker(ctx, std::move(queue), service, std::move(settings));
  }
  std::vector<std::string> Workers() const {
    std::lock_guard lock(mu_);
    return workers_;
  }

  std::shared_ptr<NewClientHelper> GetClient() override { return nullptr; }
  base::Result<std::unique_ptr<ClientWrapper>> NewClient(const fxlog::Logger&) override {
    return base::Error::New("no clients in the fake facade");
  }
  void RequestACKHandler(std::unique_ptr<ClientWrapper>, AckChannel ack) override { ack.Close(); }
  base::Error RunBrokerWithRetry(const base::Context&, std::shared_ptr<base::BackOff>) override {
    return base::Error::New("no broker in the fake facade");
  }
  bool WaitBrokerStopped(base::Duration) override { return true; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  Answer answer_ = Answer::kAck;
  std::function<void(const Sent&)> on_send_;
  std::vector<Sent> sent_;
  std::vector<AckChannel> pending_;
  std::vector<std::string> workers_;
};

}  // namespace agent::zeromq::testing
