// The meeting point of one blocked wait (a Select, a blocking Send or Recv, a context wait).
// Whoever claims it first decides which case fired; later claims fail. Lock order: a channel's or
// context's own lock is taken before a waiter's, never the other way round.
//
// A claim wakes the waiting thread after it has let go of the waiter's lock, so that the thread does
// not wake only to block on that lock. The waiter must therefore outlive the claim's return: a claim
// is made under the lock of the channel, context or pool where the waiter is registered, which the
// waiting side takes (to unregister it) before it lets the waiter go; or by a holder of a share of
// the waiter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace base::detail {

class Waiter {
 public:
  // Claims the waiter for case `index` and runs `deposit` (which hands a value over) under its
  // lock. Returns false when another case claimed it first.
  template <class F>
  bool Claim(int index, F&& deposit) {
    {
      std::lock_guard lock(mu_);
      if (fired_ >= 0) return false;
      deposit();
      fired_ = index;
      if (onFired) onFired();
    }
    cv_.notify_all();
    return true;
  }
  // Claims the waiter for `index` only when `take` (run under the lock) returns true.
  template <class F>
  bool ClaimIf(int index, F&& take) {
    {
      std::lock_guard lock(mu_);
      if (fired_ >= 0 || !take()) return false;
      fired_ = index;
      if (onFired) onFired();
    }
    cv_.notify_all();
    return true;
  }
  bool Claim(int index) {
    return Claim(index, [] {});
  }

  // Blocks until claimed; returns the case that fired.
  int Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_ >= 0; });
    return fired_;
  }

  int Fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

  // Called by the claim that fires the waiter, under its lock (and that of the claiming channel or
  // context): set before the waiter is registered; short, and touching none of them.
  std::function<void()> onFired;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int fired_ = -1;
};

}  // namespace base::detail
