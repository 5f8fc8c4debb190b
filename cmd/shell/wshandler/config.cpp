/*
 * Ties the cloud link's settings to their configuration names and checks the loaded values. The
 * three Declare overloads pair a name, a member and a help text; the one for Config also declares
 * Connection and Heartbeat as nested records, whose own members the other two overloads name.
 * CheckConfig looks at a filled Config and returns an empty error when the link can run with it.
 * The defaults are the member initialisers in config.h.
 */
#include "cmd/shell/wshandler/config.h"

#include "libs/base/text.h"

namespace shell::wshandler {

void Declare(wirekit::fxenv::Fields& f, ConnectionConfig& c) {
  f.Field("AuthTimeout", c.AuthTimeout,
          {.desc = "How long to wait before timing out authentication", .split_words = true});
  f.Field("MaxRedirects", c.MaxRedirects,
          {.desc = "The maximum number of redirects to follow per connection attempt",
           .split_words = true});
  f.Field("JwtHeader", c.JwtHeader,
          {.desc = "custom header for JWTs.", .split_words = true});
}

void Declare(wirekit::fxenv::Fields& f, HeartbeatConfig& c) {
  f.Field("Frequency", c.Frequency, {.desc = "How often to send heartbeat pings"});
  f.Field("MaxSequenceLag", c.MaxSequenceLag,
          {.desc = "How many missed pongs before resetting the connection", .split_words = true});
}

void Declare(wirekit::fxenv::Fields& f, Config& c) {
  f.Field("Enabled", c.Enabled, {.desc = "Whether or not to enable the web socket handler"});
  f.Field("IngressURL", c.IngressURL,
          {.desc = "Url of the ingress server running in the primary cluster. This will be passed to shell by the "
                   "installer",
           .split_words = true});
  f.Field("Scheme", c.Scheme, {.desc = "The websocket URL scheme (ws or wss)"});
  f.Field("ControlPath", c.ControlPath,
          {.desc = "The ingress server's control path", .split_words = true});
  f.Field("ReadTimeout", c.ReadTimeout,
          {.desc = "How long to wait when reading messages before timing out",
           .split_words = true});
  f.Record("Connection", c.Connection, {.desc = "Configuration for the connection"});
  // The record's name becomes part of the setting's name: Frequency in here is the
  // WSHANDLER_HEARTBEAT_FREQUENCY that CheckConfig reports.
  f.Record("Heartbeat", c.Heartbeat, {.desc = "Configuration for the heartbeat"});
  f.Field("EarlyStopThreshold", c.EarlyStopThreshold,
          {.desc = "The duration considered too short to immediately reconnect", .split_words = true});
  // With split_words the name breaks at its capitals: EarlyStopMaxDelay is set by
  // WSHANDLER_EARLY_STOP_MAX_DELAY.
  f.Field("EarlyStopMaxDelay", c.EarlyStopMaxDelay,
          {.desc = "The maximum amount of time to wait after an early stop before attempting to reconnect",
           .split_words = true});
}

}  // namespace shell::wshandler

namespace shell::wshandler {

// Reports the first bad setting only, the heartbeat before the delay, so a second one shows up
// once the first is corrected.
base::Error CheckConfig(const Config& cfg) {
  if (!cfg.Enabled) return {};
  if (cfg.Heartbeat.Frequency <= base::Duration::zero()) {
    // The setting's full name is spelled out by hand here and below; renaming a field or record in
    // Declare means changing these texts too.
    return base::Errorf("invalid cloud link configuration: WSHANDLER_HEARTBEAT_FREQUENCY is {}; it must be longer than 0s",
                        base::FormatDuration(cfg.Heartbeat.Frequency));
  }
  if (cfg.EarlyStopMaxDelay <= base::Duration::zero()) {
    return base::Errorf(
        "invalid cloud link configuration: WSHANDLER_EARLY_STOP_MAX_DELAY is {}; it must be longer than 0s",
        base::FormatDuration(cfg.EarlyStopMaxDelay));
  }
  return {};
}

}  // namespace shell::wshandler
