// Back-off between retries. The exponential one starts at 500 ms, grows by 1.5, spreads each wait
// by plus or minus 50 %, waits at most 60 s between tries and gives up after 15 minutes in all,
// unless a site sets other numbers. A MaxElapsedTime of zero never gives up.
#pragma once

#include <functional>

#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace base {

class BackOff {
 public:
  // The answer of NextBackOff when no further try should be made.
  static constexpr Duration kStop = Duration(-1);
  virtual ~BackOff() = default;
  virtual Duration NextBackOff() = 0;
  virtual void Reset() = 0;
};

class ExponentialBackOff final : public BackOff {
 public:
  struct Settings {
    Duration initial_interval = milliseconds(500);
    double randomization_factor = 0.5;
    double multiplier = 1.5;
    Duration max_interval = seconds(60);
    Duration max_elapsed_time = minutes(15);
  };
  explicit ExponentialBackOff(Clock& clock);
  ExponentialBackOff(Settings settings, Clock& clock);

  Duration NextBackOff() override;
  // Starts again from the initial interval, and the elapsed time from now.
  void Reset() override;
  Duration ElapsedTime();
  Duration CurrentInterval() const { return current_; }

 private:
  Settings s_;
  Clock& clock_;
  Duration current_;
  MonoTime start_;  // the elapsed time is monotonic
};

class ConstantBackOff final : public BackOff {
 public:
  explicit ConstantBackOff(Duration interval) : interval_(interval) {}
  Duration NextBackOff() override { return interval_; }
  void Reset() override {}

 private:
  Duration interval_;
};

// An error that ends Retry at once; Retry returns the error inside.
Error Permanent(Error err);

// Runs `op` until it succeeds, returns a Permanent error, the back-off says stop (the last error is
// returned) or `ctx` ends (its error is returned). `notify`, when given, hears each failure that is
// followed by another try, and the wait before it; a failure after which `ctx` has ended is not
// notified.
Error Retry(const Context& ctx, BackOff& backoff, const std::function<Error()>& op, Clock& clock,
            const std::function<void(const Error&, Duration)>& notify = {});

}  // namespace base
