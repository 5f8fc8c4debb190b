/*
 * Runs App with hooks that record their calls or block until released, and checks the order of
 * start and stop, the roll-back, the held assembly error and the time limits. Stop hooks run on a
 * detached task, so what a hook touches must live until that task is done with it: hooks that
 * finish may point into the test, while those that can outlast the limit own their state.
 * Deadlines run on a fake clock that the test moves forward, so no test sits out a real timeout.
 */
#include "libs/wirekit/fx/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace wirekit::fx {
namespace {

// The hooks keep a pointer to the Recorder, which must therefore outlive them and stay in place.
// `events` needs no lock although stop hooks run on another thread, because Start and Stop return
// only after those hooks are done when their context does not end first.
struct Recorder {
  std::vector<std::string> events;
  Hook Make(const std::string& name, base::Error start_err = {}) {
    return Hook{name,
                [this, name, start_err](const base::Context&) {
                  // Recorded before the error is returned, so a failing hook still leaves its
                  // "start" entry.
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
  // A hook without a start function counts as started once its turn has passed, so its stop
  // function runs.
  app.Append(Hook{"stop-only", nullptr, [&](const base::Context&) {
                    r.events.push_back("stop stop-only");
                    return base::Error();
                  }});
  app.Append(r.Make("b"));
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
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
  base::Error err = app.Start(base::Context::Background(), base::SystemClock());
  // The roll-back itself succeeded, so Start hands back the hook's own error and not a joined one.
  // "b" is not stopped, as a hook counts as started only after its start function succeeds.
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
  // Dropped: the first error held is the one Start reports.
  app.Fail(base::Error::New("second"));
  EXPECT_EQ(app.Start(base::Context::Background(), base::SystemClock()).Text(), "error: parsing config: x");
  EXPECT_TRUE(r.events.empty());
}

TEST(App, StopDuringStartRunsNoStopHook) {
  App app;
  // Serves as a latch: Wait blocks the start hook until the test calls Cancel.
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
  std::thread starter([&] { EXPECT_FALSE(app.Start(base::Context::Background(), base::SystemClock())); });
  while (!entered) std::this_thread::yield();
  // `entered` is set, so the start is certainly in progress, and Stop must return at once without
  // waiting for it.
  EXPECT_FALSE(app.Stop(base::Context::Background()));
  EXPECT_FALSE(stopped);
  release.Cancel();
  starter.join();
}

// A stop hook that ignores its context and returns only when the test lets it go; the hooks
// keep what they share with the test by value, as they may outlive the call that ran them.
struct Stuck {
  std::promise<void> release;
  // Members are initialised in declaration order, so `release` has to stand above this. A
  // shared_future can be copied into the hook, which std::function requires.
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<std::promise<void>> later_stopped = std::make_shared<std::promise<void>>();

  Hook Hanging(const std::string& name) {
    return Hook{name, nullptr, [r = released](const base::Context&) {
                  r.wait();
                  return base::Error();
                }};
  }
  // Registered before the hanging hook, so stopped after it.
  Hook Earlier() {
    // A promise can be set only once; a second run of this hook would throw.
    return Hook{"earlier", nullptr, [p = later_stopped](const base::Context& ctx) {
                  p->set_value();
                  return ctx.Err();
                }};
  }
};

TEST(App, StopAndRollBackStopWaitingAtTheirLimitAndNameTheHook) {
  struct Case {
    const char* what;
    size_t timers;  // scheduled on the clock once the limit runs
    std::function<base::Error(App&, base::FakeClock&)> run;
    std::string want;
  } cases[] = {
      {"stop", 1,
       [](App& app, base::FakeClock& clock) {
         // The start uses the system clock, so the only timer on the fake clock is that of the
         // stop context.
         EXPECT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
         return app.Stop(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30), clock));
       },
       "stop hook \"stuck\" did not finish: context deadline exceeded"},
      {"roll-back of a failed start", 1,
       [](App& app, base::FakeClock& clock) {
         // Appended last, so both other hooks have started when it fails and the roll-back has
         // them to stop.
         app.Append(Hook{"bad", [](const base::Context&) { return base::Error::New("boom"); }, nullptr});
         return app.Start(base::Context::Background(), clock, std::chrono::seconds(30));
       },
       "boom; stop hook \"stuck\" did not finish: context deadline exceeded"},
  };
  for (auto& c : cases) {
    base::FakeClock clock;
    Stuck stuck;
    App app;
    app.Append(stuck.Earlier());
    app.Append(stuck.Hanging("stuck"));
    auto result = std::async(std::launch::async, [&] { return c.run(app, clock); });
    // The clock may move only once the deadline is scheduled; a deadline set after the step would
    // lie 30 seconds further on and never be reached.
    ASSERT_TRUE(clock.BlockUntilPending(c.timers)) << c.what;
    clock.Advance(std::chrono::seconds(30));
    bool returned = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto later = stuck.later_stopped->get_future();
    bool later_ran = later.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    // Once the hanging hook returns, the rest of the stop goes on, under its ended context.
    stuck.release.set_value();
    // Checked only after the release: leaving the test destroys `result`, which waits for the
    // async task, and that could block forever on a hook still hanging.
    ASSERT_TRUE(returned) << c.what << ": still waiting at the limit";
    EXPECT_FALSE(later_ran) << c.what << ": the hooks run in order";
    base::Error err = result.get();
    EXPECT_EQ(err.Text(), c.want) << c.what;
    // The cause can still be found inside the wrapped error, also when it is joined with "boom".
    EXPECT_TRUE(base::Is(err, base::kErrDeadlineExceeded)) << c.what;
    EXPECT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.what;
    // The App counts as stopped from the moment the limit passed, even though the detached task
    // went on after that.
    EXPECT_FALSE(app.Stop(base::Context::Background())) << "nothing is stopped twice";
  }
}

}  // namespace
}  // namespace wirekit::fx
