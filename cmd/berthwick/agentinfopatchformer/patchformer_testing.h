// Test helpers for the users of the patch former (included by tests only): a bus facade that
// records what its clients send, and can be told to fail.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/fxlog/logger.h"
#include "internal/zeromq/zeromq.h"
#include "libs/base/channel.h"

namespace berthwick::agentinfopatchformer::testing {

// A logger that keeps every line, debug included.
struct CapturedLog {
  std::shared_ptr<agent::fxlog::MemorySink> sink = std::make_shared<agent::fxlog::MemorySink>();
  agent::fxlog::Logger logger{agent::fxlog::Options{agent::fxlog::Level::kDebug, false, "test", {sink}, nullptr}};
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines()) out.push_back(nlohmann::json::parse(l)["msg"]);
    return out;
  }
  // Lines whose message is `msg`, or begins with it.
  size_t Count(const std::string& msg) const {
    size_t n = 0;
    for (const auto& m : Messages()) n += m == msg;
    return n;
  }
  size_t CountPrefix(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& m : Messages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }
};

// Polls `pred` on the real clock until it holds or `limit` has passed.
template <class P>
bool WaitUntil(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct SentMessage {
  std::string service;
  agent::zeromq::Frames frames;
};

class RecordingBus final : public agent::zeromq::ZeroMq {
 public:
  // Every message a client tries to send, failed ones included.
  base::Channel<SentMessage> sent{1024};

  base::Error CreateAndRunWorker(const base::Context& ctx, agent::zeromq::RequestQueue queue, const std::string& service,
                                 std::vector<agent::zeromq::BrokerWatchdogConfig> settings) override {
    base::Duration linger;
    {
      std::lock_guard lock(mu_);
      workers_.push_back({service, std::move(settings), std::move(queue)});
      ++workersRunning_;
      linger = workerLinger;
    }
    ctx.Wait();
    std::this_thread::sleep_for(linger);
    std::lock_guard lock(mu_);
    --workersRunning_;
    return {};
  }
  base::Error CreateClientAndSendMessage(const std::string&, agent::zeromq::AckChannel, agent::zeromq::Frames) override {
    return base::Error::New("not used");
  }
  std::shared_ptr<agent::zeromq::NewClientHelper> GetClient() override { return nullptr; }
  base::Result<std::unique_ptr<agent::zeromq::ClientWrapper>> NewClient(const agent::fxlog::Logger&) override {
    std::lock_guard lock(mu_);
    if (failNewClient) return base::Error::New("no client");
    ++clientsOpened_;
    return std::unique_ptr<agent::zeromq::ClientWrapper>(std::make_unique<Client>(this));
  }
  base::Error RunBrokerWithRetry(const base::Context&, std::shared_ptr<base::BackOff>) override { return {}; }
  base::Error RunWorkerWithRetry(const base::Context& ctx, agent::zeromq::RequestQueue queue, const std::string& service,
                                 std::vector<agent::zeromq::BrokerWatchdogConfig> settings) override {
    return CreateAndRunWorker(ctx, std::move(queue), service, std::move(settings));
  }
  bool WaitBrokerStopped(base::Duration) override { return true; }

  // Whether the next NewClient fails, and how many sends fail from now on.
  void FailNewClient(bool fail) {
    std::lock_guard lock(mu_);
    failNewClient = fail;
  }
  void FailSends(int n) {
    std::lock_guard lock(mu_);
    failSends_ = n;
  }
  int ClientsOpened() {
    std::lock_guard lock(mu_);
    return clientsOpened_;
  }
  int ClientsClosed() {
    std::lock_guard lock(mu_);
    return clientsClosed_;
  }
  struct WorkerRun {
    std::string service;
    std::vector<agent::zeromq::BrokerWatchdogConfig> settings;
    agent::zeromq::RequestQueue queue;
  };
  std::vector<WorkerRun> Workers() {
    std::lock_guard lock(mu_);
    return workers_;
  }
  // The worker runs that have not returned.
  int WorkersRunning() {
    std::lock_guard lock(mu_);
    return workersRunning_;
  }
  // How long a worker takes to return once its context has ended; set before the workers start.
  base::Duration workerLinger{0};

 private:
  class Client final : public agent::zeromq::ClientWrapper {
   public:
    explicit Client(RecordingBus* bus) : bus_(bus) {}
    base::Error Close() override {
      std::lock_guard lock(bus_->mu_);
      ++bus_->clientsClosed_;
      return {};
    }
    base::Result<agent::zeromq::Frames> Recv() override { return base::Error::New("not used"); }
    base::Error Send(const std::string& service, const agent::zeromq::Frames& frames) override {
      bool fail;
      {
        std::lock_guard lock(bus_->mu_);
        fail = bus_->failSends_ > 0;
        if (fail) --bus_->failSends_;
      }
      bus_->sent.TrySend(SentMessage{service, frames});
      return fail ? base::Error::New("send failed") : base::Error();
    }

   private:
    RecordingBus* bus_;
  };

  std::mutex mu_;
  bool failNewClient = false;
  int failSends_ = 0;
  int clientsOpened_ = 0;
  int clientsClosed_ = 0;
  std::vector<WorkerRun> workers_;
  int workersRunning_ = 0;
};

}  // namespace berthwick::agentinfopatchformer::testing
