// The bus client: a DEALER endpoint that sends one request and waits a bounded time for one reply.
//
// A client's socket sends only over a connection that is complete (ZMQ_IMMEDIATE), waiting for one
// at most the client's wait, and lingers after Close at most that wait (not for ever). A request
// meant for a broker that is not there fails with errClientBrokerUnreachable instead of waiting in
// libzmq's queue, holding the socket open, to reach a broker that comes back minutes later; a
// request handed to a live connection just before Close still goes out.
#pragma once

#include <memory>
#include <string>

#include "internal/fileconfig/fileconfig.h"
#include "internal/fxlog/logger.h"
#include "internal/zeromq/config.h"
#include "internal/zeromq/protocol.h"
#include "internal/zeromq/socket.h"
#include "internal/zeromq/worker.h"

namespace agent::zeromq {

class Client {
 public:
  Client(Config cfg, fxlog::Logger logger, std::shared_ptr<fileconfig::Watcher> fileCfg, SocketFactory* sockets = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Error ConnectToBroker();
  // Sends ["", "MDPC01", service, frames...]; errClientBrokerUnreachable when no connection to the
  // broker was complete within the client's wait.
  base::Error Send(const std::string& service, const Frames& frames);
  // As Send, taking the long frames (Socket::SendMessageTaking); on a failure `frames` are left
  // as they were.
  base::Error SendTaking(const std::string& service, Frames& frames);
  // The reply frames after the service name; errClientRecvTimedOut when nothing came in time.
  base::Result<Frames> Recv();
  // As Recv, without the wait: for a socket found readable (PollSocket) by a poll of the caller's.
  base::Result<Frames> TakeReply();
  base::Error Close();
  // The socket, for one poll that watches many clients at once; Recv returns at once when it is
  // readable. None once closed.
  Socket* PollSocket() const { return socket_.get(); }
  // The address of the broker it connected to last.
  const std::string& Broker() const { return broker_; }

 private:
  std::string broker_;
  std::unique_ptr<ClientSocket> socket_;
  std::unique_ptr<Poller> poller_;
  base::Duration timeout_;
  Config cfg_;
  fxlog::Logger logger_;
  std::shared_ptr<fileconfig::Watcher> fileCfg_;
  SocketFactory& sockets_;
};

class ClientWrapper {
 public:
  virtual ~ClientWrapper() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<Frames> Recv() = 0;
  virtual base::Error Send(const std::string& service, const Frames& frames) = 0;
};

class ClientWrapperImpl final : public ClientWrapper {
 public:
  explicit ClientWrapperImpl(std::unique_ptr<Client> c) : client_(std::move(c)) {}
  base::Error Close() override { return client_->Close(); }
  base::Result<Frames> Recv() override { return client_->Recv(); }
  base::Error Send(const std::string& service, const Frames& frames) override { return client_->Send(service, frames); }

 private:
  std::unique_ptr<Client> client_;
};

// Builds and connects a client.
base::Result<std::unique_ptr<Client>> NewClient(const Config& cfg, const fxlog::Logger& logger,
                                                std::shared_ptr<fileconfig::Watcher> fileCfg,
                                                SocketFactory* sockets = nullptr);

class NewClientHelper {
 public:
  virtual ~NewClientHelper() = default;
  virtual base::Duration GetRecvTimeout() = 0;
  virtual base::Result<std::unique_ptr<ClientWrapper>> NewClient(const Config& cfg, const fxlog::Logger& logger,
                                                                 std::shared_ptr<fileconfig::Watcher> fileCfg) = 0;
};

class NewClientHelperImpl final : public NewClientHelper {
 public:
  explicit NewClientHelperImpl(base::Duration recvTimeout) : RecvTimeout(recvTimeout) {}
  base::Duration GetRecvTimeout() override { return RecvTimeout; }
  base::Result<std::unique_ptr<ClientWrapper>> NewClient(const Config& cfg, const fxlog::Logger& logger,
                                                         std::shared_ptr<fileconfig::Watcher> fileCfg) override;

  base::Duration RecvTimeout;
};

}  // namespace agent::zeromq
