// The cloud link's configuration: the section WSHANDLER_ of the shell's configuration.
#pragma once

#include <cstdint>
#include <string>

#include "libs/base/clock.h"
#include "libs/wirekit/fxenv/fxenv.h"

namespace shell::wshandler {

// WSHANDLER_CONNECTION_: how a connection is opened.
struct ConnectionConfig {
  base::Duration AuthTimeout{0};
  int MaxRedirects = 0;
  std::string JwtHeader;
};

// WSHANDLER_HEARTBEAT_: the control pings of an open connection.
struct HeartbeatConfig {
  base::Duration Frequency{0};
  int64_t MaxSequenceLag = 0;
};

struct Config {
  bool Enabled = false;
  std::string IngressURL;
  std::string Scheme;
  std::string ControlPath;
  base::Duration ReadTimeout{0};
  ConnectionConfig Connection;
  HeartbeatConfig Heartbeat;
  base::Duration EarlyStopThreshold{0};
  base::Duration EarlyStopMaxDelay{0};
};

void Declare(wirekit::fxenv::Fields& f, ConnectionConfig& c);
void Declare(wirekit::fxenv::Fields& f, HeartbeatConfig& c);
void Declare(wirekit::fxenv::Fields& f, Config& c);

}  // namespace shell::wshandler

namespace shell::wshandler {

// Refuses settings the link cannot run with (a heartbeat period or an early-stop delay bound that
// is not positive); a disabled link is not checked.
base::Error CheckConfig(const Config& cfg);

}  // namespace shell::wshandler
