#include "libs/base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "libs/base/waitgroup.h"

namespace base {
namespace {

// Short tasks started back to back, each ending at once, as a handler's registrations and
// reports do: every one runs, on a thread other than the caller's. With a plain detach, MinGW's
// thread library lost a task (or faulted) in most runs of a few thousand on a loaded machine.
TEST(StartDetached, EveryOneOfManyShortTasksRuns) {
  constexpr int kTasks = 2000;
  struct Shared {
    WaitGroup group;
    std::atomic<int> ran{0};
    std::atomic<int> onCaller{0};
  };
  auto s = std::make_shared<Shared>();
  const std::thread::id caller = std::this_thread::get_id();
  s->group.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    StartDetached([s, caller] {
      s->ran++;
      if (std::this_thread::get_id() == caller) s->onCaller++;
      s->group.Done();
    });
  }
  EXPECT_TRUE(s->group.WaitFor(std::chrono::seconds(60)));
  EXPECT_EQ(s->ran, kTasks);
  EXPECT_EQ(s->onCaller, 0);
}

}  // namespace
}  // namespace base
