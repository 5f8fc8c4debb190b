#include "libs/wirekit/fx/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace wirekit::fx {
namespace {

struct Recorder {
  std::vector<std::string> events;
  Hook Make(const std::string& name, base::Error start_err = {}) {
    return Hook{name,
                [this, name, start_err](const base::Context&) {
                  events.push_back("start " + name);
                  return start_err;
                },
                [this, name](const base::Context&) {
                  events.push_back("stop " + name);
                  return base::Error();
                }};
  }
};

TEST(App, StartsInOrderAndStopsInReverse) {
  Recorder r;
  App app;
  app.Append(r.Make("a"));
  app.Append(Hook{"stop-only", nullptr, [&](const base::Context&) {
                    r.events.push_back("stop stop-only");
                    return base::Error();
                  }});
  app.Append(r.Make("b"));
  ASSERT_FALSE(app.Start(base::Context::Background()));
  ASSERT_FALSE(app.Stop(base::Context::Background()));
  EXPECT_EQ(r.events, (std::vector<std::string>{"start a", "start b", "stop b", "stop stop-only", "stop a"}));
}

TEST(App, FailedStartStopsOnlyTheStartedHooks) {
  Recorder r;
  App app;
  base::Error boom = base::Error::New("unable to initialize the updater: boom");
  app.Append(r.Make("a"));
  app.Append(r.Make("b", boom));
  app.Append(r.Make("c"));
  base::Error err = app.Start(base::Context::Background());
  EXPECT_TRUE(err.SameAs(boom));
  EXPECT_EQ(r.events, (std::vector<std::string>{"start a", "start b", "stop a"}));
  r.events.clear();
  EXPECT_FALSE(app.Stop(base::Context::Background()));
  EXPECT_TRUE(r.events.empty()) << "nothing is stopped twice";
}

TEST(App, HeldAssemblyErrorFailsTheStartWithoutHooks) {
  Recorder r;
  App app;
  app.Append(r.Make("a"));
  app.Fail(base::Error::New("error: parsing config: x"));
  app.Fail(base::Error::New("second"));
  EXPECT_EQ(app.Start(base::Context::Background()).Text(), "error: parsing config: x");
  EXPECT_TRUE(r.events.empty());
}

TEST(App, StopDuringStartRunsNoStopHook) {
  App app;
  base::Context release = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> entered{false}, stopped{false};
  app.Append(Hook{"slow",
                  [&](const base::Context&) {
                    entered = true;
                    release.Wait();
                    return base::Error();
                  },
                  [&](const base::Context&) {
                    stopped = true;
                    return base::Error();
                  }});
  std::thread starter([&] { EXPECT_FALSE(app.Start(base::Context::Background())); });
  while (!entered) std::this_thread::yield();
  EXPECT_FALSE(app.Stop(base::Context::Background()));
  EXPECT_FALSE(stopped);
  release.Cancel();
  starter.join();
}

}  // namespace
}  // namespace wirekit::fx
