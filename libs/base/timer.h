// Timers and tickers over a Clock, delivering on channels of capacity 1 as Go's do: a tick that
// finds the previous one unread is dropped.
#pragma once

#include <memory>
#include <mutex>

#include "libs/base/channel.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"

namespace base {

class Timer {
 public:
  Timer(Clock& clock, Duration d);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const Channel<TimePoint>& C() const { return ch_; }
  // True when the timer was still pending.
  bool Stop();
  // Stops the timer and arms it again for `d` from now.
  void Reset(Duration d);

 private:
  Clock& clock_;
  Channel<TimePoint> ch_{1};
  std::mutex mu_;
  std::shared_ptr<TimerHandle> handle_;
};

class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Channel<TimePoint>& C() const { return ch_; }
  void Stop();
  // Changes the period; the next tick comes `period` from now.
  void Reset(Duration period);

 private:
  struct State;
  Channel<TimePoint> ch_{1};
  std::shared_ptr<State> s_;
};

// Waits for `d` on `clock`; false when `ctx` ended first.
bool Sleep(const Context& ctx, Duration d, Clock& clock);

}  // namespace base
