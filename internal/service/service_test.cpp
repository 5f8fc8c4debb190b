/*
 * Tests startApp and stopApp directly, without a service handler or an event log. The logger
 * writes to a memory sink, and the tests compare the messages in the order they were logged. Most
 * run on the system clock with hooks that return at once; the last uses a fake clock, so the stop
 * limit is reached without waiting for it.
 */
#include "internal/service/service.h"

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace agent::service {
namespace {

struct FrameFixture : ::testing::Test {
  // Declared before logger, whose initializer copies the pointer; in the other order it would not
  // be set yet.
  std::shared_ptr<fxlog::MemorySink> sink = std::make_shared<fxlog::MemorySink>();
  fxlog::Logger logger{fxlog::Options{fxlog::Level::kDebug, false, "tarnway-shell", {sink}, nullptr}};

  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines()) out.push_back(nlohmann::json::parse(l)["msg"]);
    return out;
  }
};

// The module path occurs twice in the error, so removing just the first occurrence would fail
// here. The slashes after it remain.
TEST_F(FrameFixture, FailedStartLogsTheErrorWithoutTheModulePath) {
  wirekit::fx::App app;
  app.Append({"x",
              [](const base::Context&) {
                return base::Error::New(
                    "github.com/corvelnetworks/agent/kestle: failed: github.com/corvelnetworks/agent/ocra.RequestJWT");
              },
              nullptr});
  EXPECT_FALSE(startApp(&app, logger, base::SystemClock()));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"starting application",
                                                  "failed to start application: /agent/kestle: failed: /agent/ocra.RequestJWT"}));
}

TEST_F(FrameFixture, StartAndStopLogTheirLines) {
  wirekit::fx::App app;
  int stops = 0;
  // Both hooks fail when their context has no deadline, so a successful start and stop also prove
  // that each limit was passed on.
  app.Append({"x", [](const base::Context& ctx) { return ctx.Deadline() ? base::Error() : base::Error::New("no limit"); },
              [&](const base::Context& ctx) {
                ++stops;
                return ctx.Deadline() ? base::Error() : base::Error::New("no limit");
              }});
  EXPECT_TRUE(startApp(&app, logger, base::SystemClock()));
  EXPECT_TRUE(stopApp(&app, logger, base::SystemClock()));
  // Without an application the stop succeeds and runs no hook, so the counter stays at 1.
  EXPECT_TRUE(stopApp(nullptr, logger, base::SystemClock()));
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"starting application", "application started", "stopping application",
                                                  "application stopped", "stopping application",
                                                  "app was not initialized"}));
}

TEST_F(FrameFixture, FailedStopIsReported) {
  wirekit::fx::App app;
  // A hook without a start part still takes part in the stop.
  app.Append({"x", nullptr, [](const base::Context&) { return base::Error::New("github.com/corvelnetworks/x stuck"); }});
  ASSERT_TRUE(startApp(&app, logger, base::SystemClock()));
  EXPECT_FALSE(stopApp(&app, logger, base::SystemClock()));
  EXPECT_EQ(Messages().back(), "failed to stop application: /x stuck");
}

// A stop hook that ignores its context: it returns only when the test lets it go.
struct Hanging {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  wirekit::fx::Hook Hook() {
    // The lambda holds its own copy of the shared future and no reference to this object, since
    // the hook may still be running after the frame has given up on it.
    return {"bus", nullptr, [r = released](const base::Context&) {
              r.wait();
              return base::Error();
            }};
  }
};

// The stop limit applies on two routes: an ordinary stop, and the roll-back inside a failed start,
// where the hook's error is appended to the start error after a semicolon.
TEST_F(FrameFixture, StopAndRollBackEndAtTheStopLimitNamingTheHook) {
  struct Case {
    const char* what;
    bool fail_start;
    std::string want;
  } cases[] = {
      {"stop", false, "failed to stop application: stop hook \"bus\" did not finish: context deadline exceeded"},
      {"roll-back", true,
       "failed to start application: boom; stop hook \"bus\" did not finish: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    sink->Clear();
    base::FakeClock clock;
    Hanging hanging;
    wirekit::fx::App app;
    app.Append(hanging.Hook());
    // Appended after the hanging hook, so that one already counts as started when this one fails,
    // and the roll-back has to stop it.
    if (c.fail_start) app.Append({"bad", [](const base::Context&) { return base::Error::New("boom"); }, nullptr});
    if (!c.fail_start) {
      ASSERT_TRUE(startApp(&app, logger, clock));
    }
    // Both calls block in the hanging hook until the clock moves, so they run on another thread
    // while this one advances it.
    auto done = std::async(std::launch::async, [&] {
      return c.fail_start ? startApp(&app, logger, clock) : stopApp(&app, logger, clock);
    });
    // The stop limit, and for a start also the start limit, are on the clock.
    ASSERT_TRUE(clock.BlockUntilPending(c.fail_start ? 2 : 1)) << c.what;
    // Moves the clock only once the limits are pending, as a timer set later would count from the
    // new time. Thirty seconds reach the stop limit but not the 24-hour start limit.
    clock.Advance(stopTimeout);
    bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Must come before the assertion: if that failed with the hook still held, leaving the scope
    // would wait for the async task without end.
    hanging.release.set_value();
    ASSERT_TRUE(returned) << c.what << ": still waiting at the limit";
    EXPECT_FALSE(done.get());
    EXPECT_EQ(Messages().back(), c.want);
  }
}

}  // namespace
}  // namespace agent::service
