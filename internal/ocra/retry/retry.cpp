/*
 * Adapts the base library's retry loop to the HTTPClient interface: fixed interval settings, a log
 * line for each failure that is followed by a wait, and the choice of the error to return. The
 * back-off and the waits share one clock, so a fake clock controls both.
 */
#include "internal/ocra/retry/retry.h"

#include "libs/base/backoff.h"
#include "libs/base/text.h"

namespace agent::ocra::retry {

namespace {

base::ExponentialBackOff::Settings Settings(base::Duration max_elapsed) {
  base::ExponentialBackOff::Settings s;
  // The waits centre on 5, 7.5 and 11.25 s and so on; the factor 0.5 puts the first between 2.5
  // and 7.5 s.
  s.initial_interval = base::seconds(5);
  s.multiplier = 1.5;
  s.randomization_factor = 0.5;
  s.max_interval = base::minutes(15);
  s.max_elapsed_time = max_elapsed;
  return s;
}

class httpClientWithBackOff final : public HTTPClient {
 public:
  httpClientWithBackOff(fxlog::Logger logger, base::Duration max_elapsed, base::Clock& clock)
      : b(Settings(max_elapsed), clock), logger(std::move(logger)), clock_(clock) {}

  base::Error RetryWithContext(const base::Context& ctx, const std::function<base::Error()>& operation) override {
    base::Error err = base::Retry(
        ctx, b, operation, clock_, [this](const base::Error& failure, base::Duration wait) {
          logger.Infof("Retrying due to http POST error: {}.  Backoff interval: {}", failure,
                       base::FormatDuration(wait));
        });
    // The back-off gave up: an ended context speaks louder than the last failure.
    if (err && ctx.Done()) return ctx.Err();
    return err;
  }

 private:
  base::ExponentialBackOff b;
  fxlog::Logger logger;
  // Not owned: the clock must outlive the client.
  base::Clock& clock_;
};

}  // namespace

std::unique_ptr<HTTPClient> NewClient(fxlog::Logger logger, base::Duration max_elapsed, base::Clock& clock) {
  return std::make_unique<httpClientWithBackOff>(std::move(logger), max_elapsed, clock);
}

}  // namespace agent::ocra::retry
