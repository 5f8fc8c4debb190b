/*
 * Turns one-shot clock callbacks into time values on a channel. A Timer holds one callback and
 * replaces it on Reset; a Ticker's callback arms the next one itself, and refers weakly to the
 * shared state so that a pending tick does not keep it alive. Sleep waits on a Timer and a context
 * together.
 */
#include "libs/base/timer.h"

#include "libs/base/select.h"

namespace base {

Timer::Timer(Clock& clock, Duration d) : clock_(clock) { Reset(d); }

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  std::lock_guard lock(mu_);
  return handle_ && handle_->Stop();
}

void Timer::Reset(Duration d) {
  std::lock_guard lock(mu_);
  if (handle_) handle_->Stop();
  Channel<TimePoint> ch = ch_;
  Clock* clock = &clock_;
  handle_ = clock_.AfterFunc(d, [ch, clock] { ch.TrySend(clock->Now()); });
}

struct Ticker::State : std::enable_shared_from_this<State> {
  Clock* clock;
  Channel<TimePoint> ch;
  std::mutex mu;
  Duration period;
  bool stopped = false;
  uint64_t generation = 0;
  std::shared_ptr<TimerHandle> handle;

  void Arm() {  // under mu
    std::weak_ptr<State> weak = shared_from_this();
    uint64_t gen = generation;
    handle = clock->AfterFunc(period, [weak, gen] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->mu);
      // A callback armed before a Reset carries the old generation: armed at 0, it finds 1 and
      // neither ticks nor starts a second chain.
      if (s->stopped || s->generation != gen) return;
      s->ch.TrySend(s->clock->Now());
      s->Arm();
    });
  }
};

Ticker::Ticker(Clock& clock, Duration period) : s_(std::make_shared<State>()) {
  s_->clock = &clock;
  s_->ch = ch_;
  s_->period = period;
  std::lock_guard lock(s_->mu);
  s_->Arm();
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::shared_ptr<TimerHandle> h;
  {
    std::lock_guard lock(s_->mu);
    s_->stopped = true;
    h = std::move(s_->handle);
  }
  // Called after mu is released, since the callback takes mu too.
  if (h) h->Stop();
}

void Ticker::Reset(Duration period) {
  std::shared_ptr<TimerHandle> h;
  {
    std::lock_guard lock(s_->mu);
    h = std::move(s_->handle);
    s_->period = period;
    s_->stopped = false;
    ++s_->generation;
    s_->Arm();
  }
  if (h) h->Stop();
}

bool Sleep(const Context& ctx, Duration d, Clock& clock) {
  // Checked before the duration, so an ended context gives false even when d is zero.
  if (ctx.Done()) return false;
  if (d <= Duration::zero()) return true;
  Timer t(clock, d);
  bool slept = false;
  Select().Recv(t.C(), [&](auto) { slept = true; }).Done(ctx, [] {}).Wait();
  return slept;
}

}  // namespace base
