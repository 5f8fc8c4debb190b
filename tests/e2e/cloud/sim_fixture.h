// A GoogleTest fixture with one cloud simulator per test binary run, the test CA handed to the
// client through SSL_CERT_FILE and no proxy from the surrounding environment.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "internal/fxlog/logger.h"
#include "libs/base/clock.h"
#include "tests/e2e/cloud/cloudsim.h"

namespace agent::e2e {

inline constexpr char kTenant[] = "tenant-7";
inline constexpr char kAgent[] = "agent-42";
// 32 bytes each, standard Base64.
inline constexpr char kSiteSecret[] = "c2l0ZS1zZWNyZXQtb2YtdGhlLXRlc3QtdGVuYW50ISE=";
inline constexpr char kAgentSecret[] = "YWdlbnQtc2VjcmV0LW9mLXRoZS10ZXN0LWFnZW50ISE=";

inline void ClearProxyEnvironment() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                           "ALL_PROXY", "all_proxy", "SSL_CERT_DIR"}) {
    unsetenv(name);
  }
}

class SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ClearProxyEnvironment();
    auto sim = CloudSim::Start();
    if (!sim.ok()) {
      start_error_ = sim.error().Text();
      return;
    }
    sim_ = std::move(*sim).release();
    setenv("SSL_CERT_FILE", sim_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    unsetenv("SSL_CERT_FILE");
  }

  void SetUp() override {
    ASSERT_NE(sim_, nullptr) << start_error_;
    ASSERT_FALSE(sim_->Reset());
    ASSERT_FALSE(sim_->AddTenant(kTenant, kSiteSecret));
    ASSERT_FALSE(sim_->AddAgent(kTenant, kAgent, kAgentSecret));
    fxlog::Options o;
    o.sampling = false;
    o.level = fxlog::Level::kDebug;
    o.sinks = {sink_};
    logger_ = fxlog::Logger(o);
  }

  CloudSim& sim() { return *sim_; }

  // The requests the simulator received, oldest first.
  nlohmann::json Requests() {
    auto r = sim_->Requests();
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : nlohmann::json::array();
  }

  bool Logged(std::string_view text) { return TimesLogged(text) > 0; }

  size_t TimesLogged(std::string_view text) {
    size_t n = 0;
    for (const std::string& line : sink_->Lines()) {
      if (line.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  // Runs `fn` on a task of its own and, while it runs, moves `clock` to each wait it starts;
  // returns the waits. `asleep(n)` tells that the task has begun its wait number n (from 0): only
  // then is the clock moved, since the same clock also keeps the deadlines of the requests the
  // task makes between its waits. Every wait is bounded: a task that neither ends nor sleeps for
  // 60 s fails.
  static std::vector<base::Duration> DriveFakeClock(base::FakeClock& clock, const std::function<void()>& fn,
                                                    const std::function<bool(size_t)>& asleep,
                                                    const std::function<bool(size_t)>& advance = {}) {
    std::atomic<bool> done{false};
    std::vector<base::Duration> waits;
    std::jthread task([&] {
      fn();
      done = true;
    });
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < give_up) {
      if (!asleep(waits.size())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (!clock.BlockUntilPending(1, std::chrono::milliseconds(20))) continue;
      if (advance && !advance(waits.size())) {
        waits.push_back(base::Duration::zero());
        task.join();
        return waits;
      }
      base::TimePoint before = clock.Now();
      clock.AdvanceToNext();
      waits.push_back(clock.Now() - before);
    }
    EXPECT_TRUE(done.load()) << "the task neither ended nor slept";
    task.join();
    return waits;
  }

  static inline CloudSim* sim_ = nullptr;
  static inline std::string start_error_;
  std::shared_ptr<fxlog::MemorySink> sink_ = std::make_shared<fxlog::MemorySink>();
  fxlog::Logger logger_;
};

}  // namespace agent::e2e
