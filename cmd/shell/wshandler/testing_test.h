// Test doubles of the cloud link's tests: an identity whose token and authentications a test
// scripts, and a logger whose lines it reads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/shell/kestle/kestle.h"
#include "internal/fxlog/logger.h"

namespace shell::wshandler::testing {

class FakeTarnway final : public kestle::Tarnway {
 public:
  base::Error Authenticate(const base::Context& ctx, bool withRetry) override {
    ++authentications;
    lastWithRetry = withRetry;
    if (onAuthenticate) return onAuthenticate(*this);
    jwt->Set("token-" + std::to_string(authentications.load()));
    return {};
  }
  kestle::EndUser EndUser() const override { return {"agent-1", "secret"}; }
  std::pair<std::string, base::Error> EndUserSecret() const override { return {"secret", {}}; }
  std::string GetCorvelHostWithCluster(const std::string& host) const override { return host; }
  std::string GetCorvelURLWithCluster(const std::string& url) const override { return url; }
  std::shared_ptr<kestle::JWT> JWT() const override { return jwt; }
  kestle::Tenant Tenant() const override { return {"tenant-1", ""}; }

  std::shared_ptr<kestle::JWT> jwt = std::make_shared<kestle::JWT>();
  std::atomic<int> authentications{0};
  std::atomic<bool> lastWithRetry{false};
  std::function<base::Error(FakeTarnway&)> onAuthenticate;
};

struct CapturedLog {
  CapturedLog() {
    agent::fxlog::Options o;
    o.level = agent::fxlog::Level::kDebug;
    o.sampling = false;
    o.sinks = {sink};
    logger = agent::fxlog::Logger(o);
  }
  std::string All() {
    std::string all;
    for (const auto& l : sink->Lines()) all += l;
    return all;
  }
  std::shared_ptr<agent::fxlog::MemorySink> sink = std::make_shared<agent::fxlog::MemorySink>();
  agent::fxlog::Logger logger;
};

}  // namespace shell::wshandler::testing
