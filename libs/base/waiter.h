// The meeting point of one blocked wait (a Select, a blocking Send or Recv, a context wait).
// Whoever claims it first decides which case fired; later claims fail. Lock order: a channel's or
// context's own lock is taken before a waiter's, never the other way round.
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
    std::lock_guard lock(mu_);
    if (fired_ >= 0) return false;
    deposit();
    fired_ = index;
    cv_.notify_all();
    if (onFired) onFired();
    return true;
  }
  // Claims the waiter for `index` only when `take` (run under the lock) returns true.
  template <class F>
  bool ClaimIf(int index, F&& take) {
    std::lock_guard lock(mu_);
    if (fired_ >= 0 || !take()) return false;
    fired_ = index;
    cv_.notify_all();
    if (onFired) onFired();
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
