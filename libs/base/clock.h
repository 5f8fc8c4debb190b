// Time as the rest of the code sees it: a Clock gives the current time and runs functions after a
// delay. SystemClock is the real one; FakeClock lets a test move time by hand, so that "after five
// minutes" runs in microseconds.
//
// A clock has two faces. Now() is the wall time: what is written into documents, logs and records
// and compared with the times they carry; it steps when the machine's time is set. Monotonic()
// only ever moves forward at the pace of real time: deadlines, expiries, heartbeats, intervals and
// back-offs are measured on it, and so are the delays of AfterFunc (and of the timers, tickers and
// context deadlines built on it), so that a step of the wall time moves none of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;
// A point on the monotonic clock; only differences between two of them mean anything.
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A scheduled function. Stop returns true when it prevented the call.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual MonoTime Monotonic() = 0;
  // Runs `fn` once, `delay` from now on the monotonic clock, on a thread of the clock's own (SystemClock) or on the
  // thread that advances the time (FakeClock).
  virtual std::shared_ptr<TimerHandle> AfterFunc(Duration delay, std::function<void()> fn) = 0;
};

Clock& SystemClock();

// a - b, saturated at the ends of Duration instead of wrapping: the time since a point read from
// a document may lie centuries back.
Duration SaturatingSub(TimePoint a, TimePoint b);
Duration SaturatingSub(MonoTime a, MonoTime b);
// t + d, saturated at the ends of the time type.
MonoTime SaturatingAdd(MonoTime t, Duration d);
TimePoint SaturatingAdd(TimePoint t, Duration d);

class FakeClock : public Clock {
 public:
  FakeClock();
  explicit FakeClock(TimePoint start);
  ~FakeClock() override;

  TimePoint Now() override;
  MonoTime Monotonic() override;
  std::shared_ptr<TimerHandle> AfterFunc(Duration delay, std::function<void()> fn) override;

  // Steps the wall time alone by `d` (either way), as setting the machine's time does: the
  // monotonic time and every scheduled function stay where they are.
  void StepWall(Duration d);
  // Moves the time (wall and monotonic alike) forward, running every function that falls due, in time order, each at its
  // own time.
  void Advance(Duration d);
  // Number of scheduled functions not yet run or stopped.
  size_t Pending();
  // Waits (on the real clock, up to `timeout`) until at least `n` functions are scheduled: the
  // way a test knows that a task has gone to sleep before it moves the time.
  bool BlockUntilPending(size_t n, Duration timeout = std::chrono::seconds(10));
  // Moves the time to the next scheduled function and runs it; false when none is scheduled.
  bool AdvanceToNext();

 struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace base
