#include "libs/base/backoff.h"

#include <cmath>

#include "libs/base/random.h"
#include "libs/base/timer.h"

namespace base {

ExponentialBackOff::ExponentialBackOff(Clock& clock) : ExponentialBackOff(Settings{}, clock) {}

ExponentialBackOff::ExponentialBackOff(Settings settings, Clock& clock) : s_(settings), clock_(clock) { Reset(); }

void ExponentialBackOff::Reset() {
  current_ = s_.initial_interval;
  start_ = clock_.Monotonic();
}

Duration ExponentialBackOff::ElapsedTime() { return clock_.Monotonic() - start_; }

Duration ExponentialBackOff::NextBackOff() {
  Duration elapsed = ElapsedTime();
  // A random value in [current - delta, current + delta].
  double cur = static_cast<double>(current_.count());
  double delta = s_.randomization_factor * cur;
  double lo = cur - delta;
  double hi = cur + delta;
  Duration next(static_cast<int64_t>(lo + RandomDouble() * (hi - lo + 1)));
  if (s_.randomization_factor == 0) next = current_;
  // Grow, without passing the cap.
  if (static_cast<double>(current_.count()) >= static_cast<double>(s_.max_interval.count()) / s_.multiplier) {
    current_ = s_.max_interval;
  } else {
    current_ = Duration(static_cast<int64_t>(static_cast<double>(current_.count()) * s_.multiplier));
  }
  if (s_.max_elapsed_time != Duration::zero() && elapsed + next > s_.max_elapsed_time) return kStop;
  return next;
}

namespace {
struct PermanentMark {};
}  // namespace

Error Permanent(Error err) {
  if (!err) return err;
  return Error::Wrap(err.Text(), {err, Error::WithDetail("permanent", PermanentMark{})});
}

Error Retry(const Context& ctx, BackOff& backoff, const std::function<Error()>& op, Clock& clock,
            const std::function<void(const Error&, Duration)>& notify) {
  backoff.Reset();
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    Error err = op();
    if (!err) return err;
    if (As<PermanentMark>(err)) return err.Causes().front();
    // A failure that comes with the end of the context (a task stopped in an orderly way) is not
    // a retry: nobody is told of a next attempt that will not be made.
    if (ctx.Done()) return ctx.Err();
    Duration next = backoff.NextBackOff();
    if (next == BackOff::kStop) return err;
    if (notify) notify(err, next);
    if (!Sleep(ctx, next, clock)) return ctx.Err();
  }
}

}  // namespace base
