/*
 * Checks a loaded bus configuration and returns the first problem found, as an error that names
 * the setting, its value and the allowed range; an empty error means that all four checks passed.
 */
#include "internal/zeromq/config.h"

#include "libs/base/text.h"

namespace agent::zeromq {

base::Error CheckConfig(const Config& cfg) {
  if (cfg.Heartbeat.Interval <= base::Duration::zero()) {
    return base::Errorf("invalid bus configuration: ZEROMQ_HEARTBEAT_INTERVAL is {}; it must be longer than 0s",
                        base::FormatDuration(cfg.Heartbeat.Interval));
  }
  if (cfg.Heartbeat.Liveness < 1) {
    return base::Errorf("invalid bus configuration: ZEROMQ_HEARTBEAT_LIVENESS is {}; it must be at least 1",
                        cfg.Heartbeat.Liveness);
  }
  if (cfg.Broker.MaxRequestAge <= base::Duration::zero()) {
    return base::Errorf("invalid bus configuration: ZEROMQ_BROKER_MAX_REQUEST_AGE is {}; it must be longer than 0s",
                        base::FormatDuration(cfg.Broker.MaxRequestAge));
  }
  // The field is unsigned, so 0 is the only value below the minimum of 1.
  if (cfg.Broker.MaxQueuedBytes == 0) {
    return base::Error::New(
        "invalid bus configuration: ZEROMQ_BROKER_MAX_QUEUED_BYTES is 0; it must be at least 1");
  }
  return {};
}

}  // namespace agent::zeromq
