// The cloud link's configuration: the section WSHANDLER_ of the shell's configuration.
#pragma once

#include <cstdint>
#include <string>

#include "libs/base/clock.h"
#include "libs/wirekit/fxenv/fxenv.h"

namespace shell::wshandler {

// WSHANDLER_CONNECTION_: how a connection is opened.
struct ConnectionConfig {
  base::Duration AuthTimeout = base::seconds(2);
  int MaxRedirects = 10;
  std::string JwtHeader = "X-Corvel-Authentication-Context";
};

// WSHANDLER_HEARTBEAT_: the control pings of an open connection.
struct HeartbeatConfig {
  base::Duration Frequency = base::seconds(20);
  int64_t MaxSequenceLag = 3;
};

struct Config {
  bool Enabled = true;
  std::string IngressURL;
  std::string Scheme = "wss";
  std::string ControlPath = "/tarnway/v2/controlsocket";
  base::Duration ReadTimeout = base::seconds(100);
  ConnectionConfig Connection;
  HeartbeatConfig Heartbeat;
  base::Duration EarlyStopThreshold = base::seconds(60);
  base::Duration EarlyStopMaxDelay = base::seconds(60);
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
