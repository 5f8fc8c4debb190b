#include "libs/base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "libs/base/waitgroup.h"

namespace base {
namespace {

TEST(Context, CancelReachesEveryDescendantButNotTheParent) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  Context grandchild = Context::WithCancel(child);
  Context sibling = Context::WithCancel(root);

  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), kErrCanceled));
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  // A child of a context that has ended is born ended.
  EXPECT_TRUE(Context::WithCancel(root).Done());
  EXPECT_FALSE(Context::Background().Done());
  Context::Background().Cancel();
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, CauseIsKept) {
  Error why = Error::New("service stopping");
  Context c = Context::WithCancel(Context::Background());
  c.CancelWithCause(why);
  EXPECT_TRUE(Is(c.Err(), kErrCanceled));
  EXPECT_TRUE(Is(c.Cause(), why));
}

TEST(Context, DeadlineOnFakeClockAndEarlierParentDeadlineWins) {
  FakeClock clock;
  Context parent = Context::WithTimeout(Context::Background(), seconds(10), clock);
  Context child = Context::WithTimeout(parent, seconds(60), clock);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  clock.Advance(seconds(9));
  EXPECT_FALSE(child.Done());
  clock.Advance(seconds(1));
  EXPECT_TRUE(Is(parent.Err(), kErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), kErrDeadlineExceeded));
  EXPECT_EQ(child.Err().Text(), "context deadline exceeded");
}

TEST(Context, WaitWakesOnCancelAndWaitForTimesOut) {
  Context c = Context::WithCancel(Context::Background());
  EXPECT_FALSE(c.WaitFor(milliseconds(10)));
  std::thread t([&] { c.Cancel(); });
  c.Wait();
  t.join();
  EXPECT_TRUE(c.WaitFor(milliseconds(1)));
}

// OnDone calls its function once when the context ends, by its own cancel, its parent's or at
// once when it has ended already; never once the guard has gone.
TEST(Context, OnDoneCallsOnceAtTheEndAndNeverAfterItsGuard) {
  Context parent = Context::WithCancel(Context::Background());
  Context c = Context::WithCancel(parent);
  int calls = 0;
  {
    OnDone done(c, [&] { ++calls; });
    EXPECT_EQ(calls, 0);
    parent.Cancel();
    EXPECT_EQ(calls, 1);
    c.Cancel();
    EXPECT_EQ(calls, 1);
  }
  OnDone late(c, [&] { ++calls; });
  EXPECT_EQ(calls, 2);

  Context other = Context::WithCancel(Context::Background());
  { OnDone gone(other, [&] { ++calls; }); }
  other.Cancel();
  EXPECT_EQ(calls, 2);
}

// A group's wait with a context ends with the tasks or with the context, whichever comes first.
TEST(Context, AGroupsWaitEndsWithItsTasksOrItsContext) {
  WaitGroup group;
  group.Add();
  Context c = Context::WithCancel(Context::Background());
  std::thread cancel([&] { c.Cancel(); });
  EXPECT_FALSE(group.Wait(c));
  cancel.join();
  std::thread done([&] { group.Done(); });
  EXPECT_TRUE(group.Wait(Context::WithCancel(Context::Background())));
  done.join();
  EXPECT_TRUE(group.Wait(c));  // nothing left to wait for: true, though the context has ended
}

}  // namespace
}  // namespace base
