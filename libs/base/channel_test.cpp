/*
 * Pins down the behaviour of channels, selects and clock-driven timers with real threads. Threads
 * meet in two ways: a loop of TrySend that ends once the other side is waiting, which is exact, or
 * a short sleep that merely makes it likely. Results are plain variables read after a join, or
 * atomics where several threads touch them. The last test moves a fake clock by hand, so its five
 * minutes cost no real waiting.
 */
#include "libs/base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/select.h"
#include "libs/base/timer.h"

namespace base {
namespace {

TEST(Channel, UnbufferedHandsOverOnlyToAWaitingReceiver) {
  Channel<int> ch;
  EXPECT_FALSE(ch.TrySend(1)) << "nobody is receiving";
  EXPECT_EQ(ch.Len(), 0u);

  std::optional<int> got;
  std::thread receiver([&] { got = ch.Recv(); });
  // The offer succeeds once the receiver waits.
  while (!ch.TrySend(2)) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(got, 2);
}

TEST(Channel, BlockingSendMeetsLaterReceiver) {
  Channel<std::string> ch;
  // Nothing orders the two threads, so either may come first; both calls block until they meet.
  std::thread sender([&] { EXPECT_TRUE(ch.Send("hello")); });
  EXPECT_EQ(ch.Recv(), "hello");
  sender.join();
}

TEST(Channel, BufferedKeepsOrderAndRefusesWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

// A range goes in under one lock as far as there is room: to a waiting receiver first, then into
// the buffer, in order; what did not fit is left as it was.
TEST(Channel, TrySendRangePlacesInOrderUpToTheFirstRefusal) {
  Channel<std::string> direct;
  std::optional<std::string> got;
  std::thread receiver([&] { got = direct.Recv(); });
  std::vector<std::string> pair = {"x", "y"};
  // An unchanged begin means nothing was placed, so the loop offers the pair again. A refused try
  // must therefore leave "x" untouched, or a later one would hand over a moved-from string.
  auto left = pair.begin();
  while ((left = direct.TrySendRange(pair.begin(), pair.end())) == pair.begin()) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(got, "x");
  EXPECT_EQ(left - pair.begin(), 1) << "one receiver waited, and there is no buffer";
  EXPECT_EQ(pair[1], "y");

  Channel<std::string> ch(2);
  std::vector<std::string> values = {"a", "b", "c", "d"};
  auto rest = ch.TrySendRange(values.begin(), values.end());
  EXPECT_EQ(rest - values.begin(), 2);
  EXPECT_EQ(values[2], "c");
  EXPECT_EQ(values[3], "d");
  EXPECT_EQ(ch.TryRecv(), "a");
  // Resuming at the returned iterator continues where the last call stopped: a and b filled both
  // slots, taking a freed one, c fills it, and d stays out at index 3.
  rest = ch.TrySendRange(rest, values.end());
  EXPECT_EQ(rest - values.begin(), 3) << "one room free again";
  EXPECT_EQ(ch.TryRecv(), "b");
  EXPECT_EQ(ch.TryRecv(), "c");
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  ch.Close();
  EXPECT_EQ(ch.TrySendRange(rest, values.end()), rest) << "a closed channel takes nothing";
}

TEST(Channel, CloseDrainsBufferThenEnds) {
  Channel<int> ch(1);
  ch.TrySend(7);
  ch.Close();
  EXPECT_FALSE(ch.TrySend(8));
  EXPECT_EQ(ch.Recv(), 7);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, CloseWakesBlockedReceiverAndSender) {
  Channel<int> a, b;
  std::thread r([&] { EXPECT_EQ(a.Recv(), std::nullopt); });
  std::thread s([&] { EXPECT_FALSE(b.Send(1)); });
  // Gives both threads time to block, so that the closes have waiting calls to wake; this is
  // likely, not certain.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  a.Close();
  b.Close();
  r.join();
  s.join();
}

TEST(Channel, SendAndRecvEndWithContext) {
  Channel<int> ch;
  Context ctx = Context::WithCancel(Context::Background());
  std::thread t([&] { EXPECT_FALSE(ch.Send(ctx, 1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ctx.Cancel();
  t.join();
  // ctx has already ended, so this must return although no sender will ever come.
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  EXPECT_FALSE(ch.TrySend(2)) << "the cancelled sender must not stay registered";
}

// Hand-overs between many tasks at once, each wait on its own frame and woken by another thread:
// every value is received exactly once, whether taken by a receive, a select or from a blocked
// sender, and every wait ends.
TEST(Channel, ManyTasksHandOverEveryValueExactlyOnce) {
  constexpr int kTasks = 4;
#ifdef _WIN32
  constexpr int kValues = 250;  // a hand-over under Wine takes its server's round trips
#else
  constexpr int kValues = 2000;
#endif
  Channel<int> ch;
  Context ctx = Context::WithCancel(Context::Background());
  // One counter per value: sender t sends t * kValues + i, so with 2000 values sender 1 covers
  // 2000 to 3999 and no two senders share an index.
  std::vector<std::atomic<int>> seen(kTasks * kValues);
  std::atomic<int> received{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kValues; ++i) EXPECT_TRUE(ch.Send(ctx, t * kValues + i));
    });
    tasks.emplace_back([&, t] {
      for (bool open = true; open;) {
        std::optional<int> v;
        if (t % 2 == 0) {
          v = ch.Recv(ctx);
        } else {
          // When the Done case wins, v stays empty, just as after a Recv that ended with ctx, and
          // the loop stops.
          Select().Recv(ch, [&](std::optional<int> got) { v = got; }).Done(ctx, [] {}).Wait();
        }
        open = v.has_value();
        if (open) {
          ++seen[*v];
          ++received;
        }
      }
    });
  }
  // Waits while values keep coming: a loaded machine is slow, a lost wake-up stops them.
  for (int idle = 0, last = -1; idle < 2000 && received.load() < kTasks * kValues;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int now = received.load();
    // idle counts polls in a row without a new value, so the wait gives up after about 2000 * 5 ms
    // = 10 s of standstill; a single arrival starts the count afresh.
    idle = now == last ? idle + 1 : 0;
    last = now;
  }
  // The channel is never closed, so this is what ends the receivers; it also frees senders still
  // blocked after a standstill, which lets the joins return.
  ctx.Cancel();
  for (auto& t : tasks) t.join();
  EXPECT_EQ(received.load(), kTasks * kValues);
  for (const auto& n : seen) ASSERT_EQ(n.load(), 1);
}

TEST(Select, PicksAtRandomAmongReadyCases) {
  Channel<int> a(1), b(1);
  std::map<int, int> wins;
  for (int i = 0; i < 400; ++i) {
    a.TrySend(1);
    b.TrySend(2);
    int got = 0;
    Select().Recv(a, [&](std::optional<int> v) { got = *v; }).Recv(b, [&](std::optional<int> v) { got = *v; }).Wait();
    ++wins[got];
    // Drain the other one.
    a.TryRecv();
    b.TryRecv();
  }
  // A fair pick gives about 200 wins each with a standard deviation of 10, so chance alone
  // practically never misses a bound of 100.
  EXPECT_GT(wins[1], 100);
  EXPECT_GT(wins[2], 100);
}

TEST(Select, BlockedSelectTakesExactlyOneValue) {
  Channel<int> a, b;
  std::atomic<int> taken{0};
  std::thread t([&] {
    Select().Recv(a, [&](auto) { ++taken; }).Recv(b, [&](auto) { ++taken; }).Wait();
  });
  while (!a.TrySend(1)) std::this_thread::yield();
  EXPECT_FALSE(b.TrySend(2)) << "the select has already been served";
  t.join();
  EXPECT_EQ(taken, 1);
}

TEST(Select, DefaultRunsWhenNothingIsReady) {
  Channel<int> a;
  EXPECT_EQ(Select().Recv(a, [](auto) {}).Default([] {}).Wait(), -1);
}

TEST(Select, ContextAndClosedChannelCases) {
  Context ctx = Context::WithCancel(Context::Background());
  Channel<int> a;
  std::thread t([&] { ctx.Cancel(); });
  // The cancel may land before or during the wait; either way case 1, the second one added, must
  // be reported.
  int which = Select().Recv(a, [](auto) {}).Done(ctx, [] {}).Wait();
  t.join();
  EXPECT_EQ(which, 1);

  a.Close();
  bool closed = false;
  Select().Recv(a, [&](std::optional<int> v) { closed = !v; }).Wait();
  EXPECT_TRUE(closed);
}

TEST(Timer, FakeClockDrivesTimersTickersAndSleep) {
  FakeClock clock;
  Timer t(clock, seconds(5));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(seconds(4));
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(seconds(1));
  EXPECT_TRUE(t.C().TryRecv().has_value());

  Ticker tick(clock, seconds(30));
  clock.Advance(seconds(30));
  EXPECT_TRUE(tick.C().TryRecv().has_value());
  clock.Advance(seconds(90));  // three ticks, one slot: the unread ones are dropped
  EXPECT_TRUE(tick.C().TryRecv().has_value());
  EXPECT_FALSE(tick.C().TryRecv().has_value());
  tick.Stop();
  clock.Advance(seconds(30));
  EXPECT_FALSE(tick.C().TryRecv().has_value());

  std::atomic<bool> woke{false};
  std::thread sleeper([&] { woke = Sleep(Context::Background(), minutes(5), clock); });
  // Advancing before the sleep is scheduled would leave it waiting for minutes that never come. A
  // count of 1 points to the sleeper only because the timer has fired and the ticker is stopped by
  // now.
  ASSERT_TRUE(clock.BlockUntilPending(1));
  clock.Advance(minutes(5));
  sleeper.join();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace base
