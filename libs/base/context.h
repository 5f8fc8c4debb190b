// Cancellation with a reason, deadlines, and parent-to-child propagation. A Context is a cheap
// handle; copies share one state. Cancelling a context cancels every context derived from it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "libs/base/clock.h"
#include "libs/base/error.h"

namespace base {

namespace detail {
class Waiter;
struct ContextState;
}  // namespace detail

// "context canceled" and "context deadline exceeded".
extern const Error kErrCanceled;
extern const Error kErrDeadlineExceeded;

class Context {
 public:
  // The Background context.
  Context();

  // A context that is never cancelled (the Background of every program).
  static Context Background();

  // A child that ends when the parent ends or when Cancel is called on it.
  static Context WithCancel(const Context& parent);
  // A child that also ends at `deadline` (or at the parent's deadline when that is earlier). The
  // wall time `deadline` is turned into a span once, at the call; the span then runs on the
  // monotonic clock, so that a later step of the wall time moves no deadline.
  static Context WithDeadline(const Context& parent, TimePoint deadline, Clock& clock);
  static Context WithTimeout(const Context& parent, Duration timeout, Clock& clock);

  // Ends this context and its children with kErrCanceled, or with `cause` as its cause. Calling
  // it again, or on Background, does nothing.
  void Cancel() const;
  void CancelWithCause(const Error& cause) const;

  bool Done() const;
  // kErrCanceled or kErrDeadlineExceeded once done; the absent error before.
  Error Err() const;
  // The cause given to CancelWithCause, else Err().
  Error Cause() const;
  // The deadline as the wall clock read when it was set.
  std::optional<TimePoint> Deadline() const;
  // The deadline on the monotonic clock of the clock that set it.
  std::optional<MonoTime> MonoDeadline() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or until `timeout` has passed on the real clock; true when done.
  bool WaitFor(Duration timeout) const;

  // Select support: registers `w` to be claimed with `index` when this context ends (at once
  // when it already has). Unregister must follow.
  void Register(detail::Waiter* w, int index) const;
  void Unregister(detail::Waiter* w) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  static Context WithSpan(const Context& parent, Duration left, Clock& clock);
  std::shared_ptr<detail::ContextState> s_;
};

// Calls `fn` once when `ctx` ends: on the thread that ends it, or here at once when it has ended
// already; never after this guard has gone. `fn` runs under the context's lock: it must be short and
// must not use the context. What a loop that waits on something else (a socket) needs to be woken
// by its context's end.
class OnDone {
 public:
  OnDone(Context ctx, std::function<void()> fn);
  ~OnDone();
  OnDone(const OnDone&) = delete;
  OnDone& operator=(const OnDone&) = delete;

 private:
  Context ctx_;
  std::unique_ptr<detail::Waiter> waiter_;
};

}  // namespace base
