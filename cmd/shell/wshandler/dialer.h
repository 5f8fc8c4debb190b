// The WebSocket client of the cloud link, on Boost.Beast over OpenSSL.
//
// - ws and wss addresses; for wss the server name is sent (SNI) and the certificate is checked
//   against the host name and the system trust store (SSL_CERT_FILE and SSL_CERT_DIR name another
//   store, as OpenSSL reads them).
// - Proxies come from the environment: HTTPS_PROXY for wss, HTTP_PROXY for ws, NO_PROXY for the
//   exceptions, through an HTTP CONNECT tunnel.
// - The opening handshake (resolving, connecting, the tunnel, TLS and the upgrade) is bounded by
//   45 s and by the caller's context; no subprotocol, no compression, no cookies.
// - A handshake answered with any status but 101 fails with the response kept, so that the caller
//   can follow redirects or authenticate again.
// - Messages are read whole, up to 64 MiB; protocol pings are answered while reading.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace shell::wshandler {

// The message types of the WebSocket protocol, numbered as on the wire.
enum MessageType : int { TextMessage = 1, BinaryMessage = 2 };

// The largest message read: the frame codec's bound.
inline constexpr std::size_t kMaxMessageSize = std::size_t{64} << 20;

// The response to an opening handshake.
struct HandshakeResponse {
  int StatusCode = 0;
  std::string Reason;
  std::vector<std::pair<std::string, std::string>> Header;

  // The first value of a header field (names compared without regard to case); empty when absent.
  std::string Get(const std::string& name) const;
  // The status line as logged: "303 See Other".
  std::string Status() const;
};

// The header fields of an opening handshake, sent with their names exactly as given.
using HeaderSet = std::vector<std::pair<std::string, std::string>>;

// What the writes of a connection left once it ended.
struct Unwritten {
  // The messages queued and not written, in their order.
  std::vector<std::string> messages;
  // The messages written.
  std::size_t written = 0;
  // The error of the write that failed, when one did: its message is the first of `messages`.
  base::Error err;
};

// An open client connection. One task reads and one task writes at a time; Close may come from a
// third task while they wait, and makes them return with an error.
class ClientConn {
 public:
  virtual ~ClientConn() = default;
  // Closes the network connection at once, without a close message.
  virtual base::Error Close() = 0;
  // Waits for the next complete message; `data`'s room is reused.
  virtual base::Error ReadMessage(int& messageType, std::string& data) = 0;
  // As ReadMessage; onIdle runs once, first, when the message has not come in whole and the read
  // has to wait for the network (here: at once, before the read).
  virtual base::Error ReadMessageIdle(int& messageType, std::string& data, const std::function<void()>& onIdle) {
    onIdle();
    return ReadMessage(messageType, data);
  }
  // An absolute deadline for reads; a read still waiting then fails, and the connection is unusable.
  virtual base::Error SetReadDeadline(base::TimePoint t) = 0;
  // Writes a message and waits for the write's end; not beside QueueMessage's writes.
  virtual base::Error WriteMessage(int messageType, const std::string& data) = 0;
  // Queues a binary message to be written after those queued before it and returns without waiting
  // for the write, once the queue has room (the writer waits there while the network takes no
  // more). An error once a write has failed or the connection was closed, or when ctx ended
  // first: the message is then kept among the unwritten ones.
  virtual base::Error QueueMessage(const base::Context& ctx, std::string data) = 0;
  // Closes the connection and, once the write in progress has ended, gives what the queued writes
  // left.
  virtual Unwritten TakeUnwritten() = 0;
};

struct DialResult {
  std::unique_ptr<ClientConn> conn;        // set on success
  std::unique_ptr<HandshakeResponse> resp;  // set when a response to the handshake was received
  base::Error err;
};

class WebSocketDialer {
 public:
  virtual ~WebSocketDialer() = default;
  virtual DialResult DialContext(const base::Context& ctx, const std::string& url, const HeaderSet& header) = 0;
};

// The handshake's error when it is answered with a status other than 101.
extern const base::Error ErrBadHandshake;  // "websocket: bad handshake"

inline constexpr base::Duration kHandshakeTimeout = std::chrono::seconds(45);

// Looks a host name up: the addresses (texts) to try, in order. Blocking.
using NameLookup =
    std::function<base::Result<std::vector<std::string>>(const std::string& host, const std::string& port)>;

// The client described at the top of this file; `handshakeTimeout` bounds each dial, the name
// lookup included. `lookup` replaces the system's resolver (tests).
std::shared_ptr<WebSocketDialer> NewWebSocketDialer(base::Duration handshakeTimeout = kHandshakeTimeout,
                                                    NameLookup lookup = nullptr);

// The proxy for a ws or wss address from the environment (empty: connect directly): the variables
// of HTTP requests to the http or https form of the address, NO_PROXY honoured.
std::string ProxyForURL(const std::string& url, const std::function<const char*(const char*)>& getenv = nullptr);

// True when NO_PROXY's list names the host ("*", a host, or a domain with or without its leading
// dot, each optionally with a port).
bool NoProxyMatches(const std::string& noProxy, const std::string& host, const std::string& port);

}  // namespace shell::wshandler
