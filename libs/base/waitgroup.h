// Waits for a set of tasks to finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "libs/base/context.h"
#include "libs/base/thread.h"

namespace base {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return count_ <= 0; });
  }
  // Waits until the count is zero or ctx ends; false when ctx ended first. The end of ctx wakes
  // the wait: its callback takes the group's lock under the context's, so the guard is made and
  // goes without the group's lock held.
  bool Wait(const Context& ctx) {
    bool ended = false;
    OnDone wake(ctx, [&] {
      std::lock_guard lock(mu_);
      ended = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0 || ended; });
    const bool done = count_ <= 0;
    lock.unlock();
    return done;
  }
  // Runs `fn` as a task of this group on a thread of its own (StartDetached). The group must
  // outlive its tasks.
  void Go(std::function<void()> fn) {
    Add();
    StartDetached([this, fn = std::move(fn)] {
      fn();
      Done();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace base
