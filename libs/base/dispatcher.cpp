#include "libs/base/dispatcher.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/base/thread.h"


namespace base {

namespace detail {
class DispatcherTimer;
}  // namespace detail
using detail::DispatcherTimer;

struct Dispatcher::State {
  std::string name;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool exiting = false;
  // The timers that have neither run nor been cancelled, by id: they hold them alive while the
  // clock holds only weak references.
  std::unordered_map<uint64_t, std::shared_ptr<DispatcherTimer>> timers;
  uint64_t next_timer = 0;
};

namespace detail {

// A timer goes from waiting (scheduled on the clock) to queued (due, its run posted) to over (run,
// cancelled, or dropped at Exit). Every change happens under the dispatcher's lock, so exactly one
// of the run and a Cancel that returns true takes place.
class DispatcherTimer final : public Dispatcher::Timer, public std::enable_shared_from_this<DispatcherTimer> {
 public:
  enum class Phase { kWaiting, kQueued, kOver };

  explicit DispatcherTimer(std::weak_ptr<Dispatcher::State> state) : state_(std::move(state)) {}

  bool Cancel() override {
    auto s = state_.lock();
    if (!s) return false;  // the dispatcher is gone: the timer ran or was dropped at its Exit
    std::shared_ptr<TimerHandle> clockTimer;
    std::function<void()> fn;
    {
      std::lock_guard lock(s->mu);
      if (phase_ == Phase::kOver) return false;
      phase_ = Phase::kOver;
      clockTimer = std::move(clockTimer_);
      fn = std::move(fn_);  // its captures are destroyed outside the lock
      s->timers.erase(id_);
    }
    if (clockTimer) clockTimer->Stop();
    return true;
  }

  // The clock's side: the timer fell due. Runs on the clock's thread (or the thread that advances
  // a FakeClock) and only queues the run.
  void Fire() {
    auto s = state_.lock();
    if (!s) return;
    std::shared_ptr<TimerHandle> clockTimer;
    {
      std::lock_guard lock(s->mu);
      if (phase_ != Phase::kWaiting || s->exiting) return;
      phase_ = Phase::kQueued;
      clockTimer = std::move(clockTimer_);
      s->tasks.push_back([self = shared_from_this()] { self->RunQueued(); });
    }
    s->cv.notify_one();
  }

  // Set up by AddTimer.
  std::function<void()> fn_;
  uint64_t id_ = 0;
  Phase phase_ = Phase::kWaiting;
  std::shared_ptr<TimerHandle> clockTimer_;

 private:
  // The dispatcher's side: runs the function unless the timer was cancelled since it fell due.
  void RunQueued() {
    auto s = state_.lock();
    if (!s) return;
    std::function<void()> fn;
    {
      std::lock_guard lock(s->mu);
      if (phase_ != Phase::kQueued) return;
      phase_ = Phase::kOver;
      fn = std::move(fn_);
      s->timers.erase(id_);
    }
    fn();
  }

  std::weak_ptr<Dispatcher::State> state_;
};

}  // namespace detail

namespace {

// The dispatcher whose thread this is, if any.
thread_local const Dispatcher::State* t_currentDispatcher = nullptr;

void RunDispatcherLoop(const std::shared_ptr<Dispatcher::State>& s) {
  t_currentDispatcher = s.get();
  NameThisThread(s->name);
  std::unique_lock lock(s->mu);
  for (;;) {
    s->cv.wait(lock, [&] { return !s->tasks.empty() || s->exiting; });
    if (s->tasks.empty()) return;  // exiting, and every task posted before has run
    {
      std::function<void()> fn = std::move(s->tasks.front());
      s->tasks.pop_front();
      lock.unlock();
      RunTask("dispatcher " + s->name, fn);
    }  // fn's captures are destroyed outside the lock
    lock.lock();
  }
}

}  // namespace

Dispatcher::Dispatcher(std::string name, Clock& clock) : clock_(clock), s_(std::make_shared<State>()) {
  s_->name = std::move(name);
  thread_ = std::thread([s = s_] { RunDispatcherLoop(s); });
}

Dispatcher::~Dispatcher() {
  Exit();
  Join();
}

bool Dispatcher::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->exiting) return false;
    s_->tasks.push_back(std::move(fn));
  }
  s_->cv.notify_one();
  return true;
}

std::shared_ptr<Dispatcher::Timer> Dispatcher::AddTimer(Duration delay, std::function<void()> fn) {
  auto t = std::make_shared<DispatcherTimer>(s_);
  {
    std::lock_guard lock(s_->mu);
    if (s_->exiting) {
      t->phase_ = DispatcherTimer::Phase::kOver;
      return t;
    }
    t->fn_ = std::move(fn);
    t->id_ = s_->next_timer++;
    s_->timers.emplace(t->id_, t);
  }
  // Outside the lock: a FakeClock runs a function that is already due at once, on this thread.
  std::weak_ptr<DispatcherTimer> weak = t;
  auto clockTimer = clock_.AfterFunc(delay, [weak] {
    if (auto timer = weak.lock()) timer->Fire();
  });
  {
    std::lock_guard lock(s_->mu);
    if (t->phase_ == DispatcherTimer::Phase::kWaiting) {
      t->clockTimer_ = std::move(clockTimer);
      return t;
    }
  }
  // Fired already (nothing to stop), or cancelled or dropped by Exit before the clock's handle was
  // stored here: stop it now.
  clockTimer->Stop();
  return t;
}

void Dispatcher::Exit() {
  std::vector<std::shared_ptr<TimerHandle>> clockTimers;
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(s_->mu);
    if (s_->exiting) return;
    s_->exiting = true;
    for (auto& [id, t] : s_->timers) {
      t->phase_ = DispatcherTimer::Phase::kOver;
      if (t->clockTimer_) clockTimers.push_back(std::move(t->clockTimer_));
      fns.push_back(std::move(t->fn_));
    }
    s_->timers.clear();
  }
  s_->cv.notify_all();
  for (auto& h : clockTimers) h->Stop();
}

void Dispatcher::Join() {
  if (IsDispatcherThread()) return;
  std::lock_guard lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

bool Dispatcher::IsDispatcherThread() const { return t_currentDispatcher == s_.get(); }

Clock& Dispatcher::clock() { return clock_; }

}  // namespace base
