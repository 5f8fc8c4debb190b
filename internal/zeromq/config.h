// The bus configuration record (section ZEROMQ), shared by the broker, its endpoints and the facade.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/wirekit/fxenv/fxenv.h"

namespace agent::zeromq {

struct HeartbeatConfig {
  int Liveness = 3;
  base::Duration Interval = base::milliseconds(2500);
};

struct BrokerConfig {
  std::string Scheme = "tcp";
  std::string Host = "127.0.0.1";
  std::string Port;
  int RecvHighWatermark = 500000;
  // The longest a request waits at the broker for a worker of its service before it is dropped;
  // never longer than half the client's reply wait (Config::MaxRequestWait).
  base::Duration MaxRequestAge = base::minutes(5);
  // The most bytes the requests waiting for a worker hold at the broker, all services together;
  // past it the oldest are dropped. Each service keeps at most as much (Config::MaxServiceBytes).
  uint64_t MaxQueuedBytes = uint64_t{64} << 20;

  // Not configured: the in-process address of the broker that this process runs at the address
  // above, set by the facade for its own pooled clients, which then connect there (no TCP hop).
  std::string LocalEndpoint;

  // Scheme + "://" + Host + ":" + Port.
  std::string BrokerURI() const { return Scheme + "://" + Host + ":" + Port; }
};

struct ClientConfig {
  base::Duration RecvTimeout = base::milliseconds(5000);
  std::string BrokerURI = "tcp://127.0.0.1:5555";
};

struct Config {
  HeartbeatConfig Heartbeat;
  BrokerConfig Broker;
  ClientConfig Client;

  // Interval x Liveness: how long a peer may stay silent.
  base::Duration ExpirySpan() const { return Heartbeat.Interval * Heartbeat.Liveness; }
  // The oldest request the broker hands to a worker: Broker.MaxRequestAge, and at most half the
  // client's reply wait, so that its sender still waits for the acknowledgement.
  base::Duration MaxRequestWait() const { return std::min(Broker.MaxRequestAge, Client.RecvTimeout / 2); }
  // The longest a worker waits for room on its component's queue before it drops a request
  // unacknowledged: a quarter of the client's reply wait. With MaxRequestWait a request that is
  // placed is acknowledged within its sender's wait.
  base::Duration HandOverLimit() const { return Client.RecvTimeout / 4; }
  // The most bytes one service's waiting requests hold at the broker: 64 MiB, and never more
  // than all services together (Broker.MaxQueuedBytes).
  uint64_t MaxServiceBytes() const { return std::min(Broker.MaxQueuedBytes, uint64_t{64} << 20); }
};

// The values a program refuses at start: a heartbeat interval that is not longer than zero (the
// broker's and the workers' loops would spin) and a liveness below 1 (every peer would count as
// lost at once), a request age limit that is not longer than zero and a bound of 0 bytes on
// waiting requests (every waiting request would be dropped). Both programs check their record
// right after loading it.
base::Error CheckConfig(const Config& cfg);

inline void Declare(wirekit::fxenv::Fields& f, HeartbeatConfig& c) {
  f.Field("Liveness", c.Liveness, {.desc = "Heartbeat liveness count for zeroMQ broker."});
  f.Field("Interval", c.Interval,
          {.desc = "Interval between consecutive heartbeats for zeroMQ broker."});
}

inline void Declare(wirekit::fxenv::Fields& f, BrokerConfig& c) {
  f.Field("Scheme", c.Scheme, {.desc = "protocol used for the connection."});
  f.Field("Host", c.Host, {.desc = "host used for the connection."});
  f.Field("Port", c.Port,
          {.desc = "the broker port used for the connection; will be set to a value once the broker finds a port; set "
                   "it explicitly to override the default behaviour of using port 0 to retrieve an ephemeral port."});
  f.Field("RecvHighWatermark", c.RecvHighWatermark,
          {.desc = "Maximum number of messages zeroMQ can queue in memory for a single peer.",
           .split_words = true});
  f.Field("MaxRequestAge", c.MaxRequestAge,
          {.desc = "Longest time a request waits at the zeroMQ broker for a worker of its service; older requests "
                   "are dropped, and so are requests older than half the client reply wait "
                   "(ZEROMQ_CLIENT_RECV_TIMEOUT).",
           .split_words = true});
  f.Field("MaxQueuedBytes", c.MaxQueuedBytes,
          {.desc = "Most bytes that the requests waiting at the zeroMQ broker for a worker hold, all services "
                   "together; the oldest are dropped past it.",
           .split_words = true});
}

inline void Declare(wirekit::fxenv::Fields& f, ClientConfig& c) {
  f.Field("RecvTimeout", c.RecvTimeout,
          {.desc = "Longest time that the zeroMQ client waits for a reply.",
           .split_words = true});
  f.Field("BrokerURI", c.BrokerURI,
          {.desc = "Read by nothing: clients connect to the broker at ZEROMQ_BROKER_SCHEME, _HOST and _PORT. "
                   "Route of the ZeroMQ broker socket to connect to",
           .split_words = true});
}

inline void Declare(wirekit::fxenv::Fields& f, Config& c) {
  f.Record("Heartbeat", c.Heartbeat);
  f.Record("Broker", c.Broker);
  f.Record("Client", c.Client);
}

}  // namespace agent::zeromq
