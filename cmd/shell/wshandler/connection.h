// Opening a connection to the cloud ingress: one attempt dials up to MaxRedirects times, following
// 303 and 308 redirects and authenticating again on 401; failed attempts are retried under a
// back-off of 15 minutes per call.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/shell/kestle/kestle.h"
#include "cmd/shell/wshandler/config.h"
#include "cmd/shell/wshandler/dialer.h"
#include "internal/fxlog/logger.h"
#include "libs/base/backoff.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace shell::wshandler {

// "too many redirect attempts"
extern const base::Error errConnectionRedirectMax;

// The open connection handed to the reader and the writer; each operation passes straight to the
// client connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the network connection at once, without a close message.
  virtual base::Error Close() = 0;
  virtual ClientConn* GetRaw() = 0;
  virtual base::Error ReadMessage(int& messageType, std::string& data) = 0;
  // As ClientConn's: onIdle runs once before the read waits for the network (here: at once).
  virtual base::Error ReadMessageIdle(int& messageType, std::string& data, const std::function<void()>& onIdle) {
    onIdle();
    return ReadMessage(messageType, data);
  }
  virtual base::Error SetReadDeadline(base::TimePoint t) = 0;
  virtual base::Error WriteMessage(int messageType, const std::string& data) = 0;
  // As ClientConn's (here: each message written at once with WriteMessage).
  virtual base::Error QueueMessage(const base::Context& ctx, std::string data);
  virtual Unwritten TakeUnwritten();

 private:
  // What QueueMessage's own writes left.
  Unwritten left_;
};

struct CreateResult {
  std::unique_ptr<Connection> conn;         // set on success
  std::unique_ptr<HandshakeResponse> resp;  // the last handshake response, when one came
  base::Error err;
};

class ConnectionHelper {
 public:
  virtual ~ConnectionHelper() = default;
  virtual CreateResult CreateConnection(const base::Context& ctx, const std::string& url, kestle::Tarnway& ap) = 0;
};

// The back-off of whole attempts.
using ConnectionBackOff = base::BackOff;

// Exponential, 500 ms first, factor 1.5, spread 50 %, at most 60 s apart and 15 minutes in all.
std::shared_ptr<ConnectionBackOff> NewConnectionBackOff(base::Clock& clock);

// `clock` times the waits between attempts (the back-off's own clock times its 15 minutes).
std::shared_ptr<ConnectionHelper> NewConnectionHelper(const agent::fxlog::Logger& logger,
                                                      std::shared_ptr<WebSocketDialer> dialer,
                                                      std::shared_ptr<ConnectionBackOff> backOff,
                                                      const ConnectionConfig& cfg, base::Clock& clock);

}  // namespace shell::wshandler
