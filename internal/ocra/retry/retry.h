// Repeats a failing operation (an OCRA handshake, the registration's create call) under an
// exponential back-off: first wait 5 s, growing by 1.5 up to 15 minutes, each wait spread by half
// either side, until success, the end of the context or the overall limit.
#pragma once

#include <functional>
#include <memory>

#include "internal/fxlog/logger.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace agent::ocra::retry {

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Runs `operation` until it succeeds and returns its last error: absent on success; the
  // context's error when the context ended (during a wait, or before the overall limit was
  // reached); otherwise the last failure. The operation keeps its own result, so the caller
  // reads the last one after the call.
  virtual base::Error RetryWithContext(const base::Context& ctx, const std::function<base::Error()>& operation) = 0;
};

// `max_elapsed` is the overall limit; zero retries until success or the end of the context.
std::unique_ptr<HTTPClient> NewClient(fxlog::Logger logger, base::Duration max_elapsed,
                                      base::Clock& clock);

}  // namespace agent::ocra::retry
