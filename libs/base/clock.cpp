/*
 * Runs functions after a delay, on real time or on time a test moves by hand. Both clocks keep a
 * map ordered by monotonic due time and then by a running number, so equal due times run in the
 * order they were scheduled and no two keys collide. A function is taken out of the map under the
 * lock and called after its release, so it may schedule or stop others. Stopping erases by key and
 * reports whether the entry was still there.
 */
#include "libs/base/clock.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {

namespace {

// One thread serves every timer of the real clock, ordered by steady-clock due time.
class SystemClockImpl final : public Clock {
 public:
  SystemClockImpl() : thread_([this] { Loop(); }) {}
  ~SystemClockImpl() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  TimePoint Now() override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }
  MonoTime Monotonic() override { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }

  std::shared_ptr<TimerHandle> AfterFunc(Duration delay, std::function<void()> fn) override {
    MonoTime due = SaturatingAdd(Monotonic(), delay);
    auto h = std::make_shared<Handle>();
    h->clock = this;
    std::lock_guard lock(mu_);
    h->key = {due, next_id_++};
    queue_.emplace(h->key, Entry{std::move(fn), h});
    // The new entry may be due before the one Loop is sleeping for, so Loop must look again.
    cv_.notify_all();
    return h;
  }

 private:
  using Key = std::pair<MonoTime, uint64_t>;
  struct Handle;
  struct Entry {
    std::function<void()> fn;
    std::weak_ptr<Handle> handle;
  };
  struct Handle final : TimerHandle {
    SystemClockImpl* clock = nullptr;
    Key key;
    // False once Loop has taken the entry, even if the function is still running; Stop does not
    // wait for it.
    bool Stop() override {
      std::lock_guard lock(clock->mu_);
      return clock->queue_.erase(key) > 0;
    }
  };

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      // A copy: the entry may be stopped (erased) while we wait.
      const auto due = it->first.first;
      if (due > Monotonic()) {
        // Starting over after the wait covers a new earlier entry, a stopped one and a spurious
        // wake-up alike.
        cv_.wait_until(lock, due);
        continue;
      }
      auto fn = std::move(it->second.fn);
      queue_.erase(it);
      lock.unlock();
      // Functions run one at a time on this thread, so a slow one delays those behind it.
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Entry> queue_;
  uint64_t next_id_ = 0;
  bool stop_ = false;
  // Must stay the last member: members are built in order, and Loop uses the others as soon as the
  // thread starts.
  std::thread thread_;
};

}  // namespace

Duration SaturatingSub(TimePoint a, TimePoint b) { return SaturatingSub(MonoTime(a.time_since_epoch()), MonoTime(b.time_since_epoch())); }

Duration SaturatingSub(MonoTime a, MonoTime b) {
  int64_t out;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &out)) {
    // Overflow needs operands of opposite sign, so their order gives the direction: the greatest
    // time minus the least becomes Duration::max().
    return a > b ? Duration::max() : Duration::min();
  }
  return Duration(out);
}

MonoTime SaturatingAdd(MonoTime t, Duration d) {
  int64_t out;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    // The sum can overflow only when both have the same sign, so the sign of d tells which end was
    // passed.
    return d > Duration::zero() ? MonoTime::max() : MonoTime::min();
  }
  return MonoTime(Duration(out));
}

TimePoint SaturatingAdd(TimePoint t, Duration d) {
  return TimePoint(SaturatingAdd(MonoTime(t.time_since_epoch()), d).time_since_epoch());
}

Clock& SystemClock() {
  // Never destroyed: timers may be stopped from static destructors of other objects.
  static auto* clock = new SystemClockImpl();
  return *clock;
}

struct FakeClock::State {
  std::mutex mu;
  std::condition_variable cv;
  TimePoint now;
  MonoTime mono;
  uint64_t next_id = 0;
  // Due on the monotonic time.
  std::map<std::pair<MonoTime, uint64_t>, std::function<void()>> queue;
};

namespace {
struct FakeHandle final : TimerHandle {
  std::weak_ptr<FakeClock::State> state;
  std::pair<MonoTime, uint64_t> key;
  bool Stop() override;
};
}  // namespace

bool FakeHandle::Stop() {
  auto s = state.lock();
  if (!s) return false;
  std::lock_guard lock(s->mu);
  bool erased = s->queue.erase(key) > 0;
  s->cv.notify_all();
  return erased;
}

FakeClock::FakeClock() : FakeClock(TimePoint(std::chrono::hours(24 * 365 * 50))) {}

// The monotonic time starts a day in, as a machine's does some time after its boot.
FakeClock::FakeClock(TimePoint start) : s_(std::make_shared<State>()) {
  s_->now = start;
  s_->mono = MonoTime(std::chrono::hours(24));
}

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() {
  std::lock_guard lock(s_->mu);
  return s_->now;
}

MonoTime FakeClock::Monotonic() {
  std::lock_guard lock(s_->mu);
  return s_->mono;
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard lock(s_->mu);
  s_->now += d;
}

std::shared_ptr<TimerHandle> FakeClock::AfterFunc(Duration delay, std::function<void()> fn) {
  auto h = std::make_shared<FakeHandle>();
  h->state = s_;
  bool run_now = false;
  {
    std::lock_guard lock(s_->mu);
    if (delay <= Duration::zero()) {
      run_now = true;
    } else {
      h->key = {SaturatingAdd(s_->mono, delay), s_->next_id++};
      s_->queue.emplace(h->key, std::move(fn));
      s_->cv.notify_all();
    }
  }
  // A delay of zero or less runs here, before the caller has the handle; its key was never queued,
  // so Stop returns false.
  if (run_now) fn();
  return h;
}

void FakeClock::Advance(Duration d) {
  MonoTime target;
  {
    std::lock_guard lock(s_->mu);
    // The target is fixed first, but the head of the queue is looked up afresh each round, so
    // functions scheduled on the way count too: one that reschedules itself every 30 s runs three
    // times in an advance of 90 s.
    target = s_->mono + d;
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(s_->mu);
      auto it = s_->queue.begin();
      if (it == s_->queue.end() || it->first.first > target) {
        s_->now += target - s_->mono;
        s_->mono = target;
        return;
      }
      s_->now += it->first.first - s_->mono;
      s_->mono = it->first.first;
      fn = std::move(it->second);
      s_->queue.erase(it);
      s_->cv.notify_all();
    }
    fn();
  }
}

// Runs one function even if several share its due time; the next call then runs the next of them
// without moving the time.
bool FakeClock::AdvanceToNext() {
  std::function<void()> fn;
  {
    std::lock_guard lock(s_->mu);
    auto it = s_->queue.begin();
    if (it == s_->queue.end()) return false;
    s_->now += it->first.first - s_->mono;
    s_->mono = it->first.first;
    fn = std::move(it->second);
    s_->queue.erase(it);
    s_->cv.notify_all();
  }
  fn();
  return true;
}

size_t FakeClock::Pending() {
  std::lock_guard lock(s_->mu);
  return s_->queue.size();
}

bool FakeClock::BlockUntilPending(size_t n, Duration timeout) {
  std::unique_lock lock(s_->mu);
  // Every entry counts, whoever scheduled it; false when the timeout passes first.
  return s_->cv.wait_for(lock, timeout, [&] { return s_->queue.size() >= n; });
}

}  // namespace base
