/*
 * Carries one request to the broker over a DEALER socket and hands back the payload of the reply.
 * Connecting resolves the broker address, replaces an open socket, sets the options and pairs the
 * new socket with a poller. Sending puts three header frames before the caller's frames, and
 * receiving strips three from the reply. Sending and receiving need a prior connect, and after a
 * successful close they fail until the next one. Nothing here matches a reply to its request or
 * takes a lock.
 */
#include "internal/zeromq/client.h"

#include "internal/zeromq/logging.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>

namespace agent::zeromq {

using fxlog::Field;
using fxlog::Level;

// timeout_ is declared before cfg_, so it is read from cfg before cfg is moved away; swapping the
// two members would break that. sockets_ is a reference, so a factory passed in must outlive the
// client.
Client::Client(Config cfg, fxlog::Logger logger, std::shared_ptr<fileconfig::Watcher> fileCfg, SocketFactory* sockets)
    : timeout_(cfg.Client.RecvTimeout),
      cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      fileCfg_(std::move(fileCfg)),
      sockets_(sockets ? *sockets : ZmqSockets()) {}

Client::~Client() {
  // The poller was given the raw socket pointer, so it goes before the socket does.
  poller_.reset();
  if (socket_) (void)socket_->Close();  // a destructor has nobody to tell
}

base::Result<std::unique_ptr<Client>> NewClient(const Config& cfg, const fxlog::Logger& logger,
                                                std::shared_ptr<fileconfig::Watcher> fileCfg, SocketFactory* sockets) {
  auto c = std::make_unique<Client>(cfg, logger, std::move(fileCfg), sockets);
  // On failure the half-built client is destroyed here, and its destructor closes any socket
  // already made.
  if (base::Error err = c->ConnectToBroker()) return err;
  return c;
}

base::Result<std::unique_ptr<ClientWrapper>> NewClientHelperImpl::NewClient(const Config& cfg,
                                                                            const fxlog::Logger& logger,
                                                                            std::shared_ptr<fileconfig::Watcher> fileCfg) {
  auto c = zeromq::NewClient(cfg, logger, std::move(fileCfg));
  if (!c.ok()) return c.error();
  return std::unique_ptr<ClientWrapper>(std::make_unique<ClientWrapperImpl>(std::move(*c)));
}

// The address is worked out anew on each call, so a reconnect follows a changed broker port. An
// early return after the socket is made leaves socket_ set without a poller; Recv then reports an
// error, and the next call closes that socket first.
base::Error Client::ConnectToBroker() {
  broker_ = ClientBrokerAddress(cfg_, fileCfg_.get());
  const std::string& broker = broker_;
  if (socket_) {
    if (base::Error err = Close()) {
      logger_.Error("Client: Closing the client socket failed", {Field("broker", broker), Field("error", err)});
      return err;
    }
  }
  auto created = sockets_.NewSocket(SocketType::kDealer);
  if (!created.ok()) {
    logger_.Error("Client: Creating DEALER socket failed", {Field("error", created.error())});
    return created.error();
  }
  socket_ = std::move(*created);
  // A request handed to a live connection just before Close still goes out (the fire-and-forget
  // senders count on it); the socket outlives Close by at most the client's wait.
  const auto linger = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
  // The clamp keeps a negative wait from reaching libzmq, where -1 means linger without end. A
  // wait of 5 s gives 5000, and -1 ms gives 0.
  if (base::Error err = socket_->SetLinger(static_cast<int>(std::clamp<int64_t>(linger, 0, INT32_MAX)))) {
    logger_.Error("Client: Failed to set the socket linger value", {Field("broker", broker), Field("error", err)});
    return err;
  }
  // libzmq applies this option and the IPv6 one only to later connects, so both come before
  // Connect.
  if (base::Error err = socket_->SetImmediate(true)) {
    logger_.Error("Client: Failed to set the socket option", {Field("broker", broker), Field("error", err)});
    return err;
  }
  if (base::Error err = socket_->SetSendTimeout(timeout_)) {
    logger_.Error("Client: Failed to set the socket option", {Field("broker", broker), Field("error", err)});
    return err;
  }
  if (IsIPv6Host(cfg_.Broker.Host)) {
    if (base::Error err = socket_->SetIPv6(true)) {
      logger_.Error("Client: Failed to enable IPv6 for the socket", {Field("broker", broker), Field("error", err)});
      return err;
    }
  }
  poller_ = sockets_.NewPoller();
  poller_->Add(socket_.get(), kPollIn);
  // libzmq connects in the background, so success here does not show that a broker is listening.
  base::Error err = socket_->Connect(broker);
  if (err) {
    logger_.Error("Client: Failed to connect to the broker", {Field("broker", broker), Field("error", err)});
  } else {
    logger_.Debug("Client: successfully connected to the broker", {Field("broker", broker)});
  }
  return err;
}

base::Error Client::Send(const std::string& service, const Frames& frames) {
  Frames copy = frames;
  return SendTaking(service, copy);
}

base::Error Client::SendTaking(const std::string& service, Frames& frames) {
  Frames msg;
  msg.reserve(frames.size() + 3);
  msg.emplace_back();
  msg.emplace_back(kMdpClient);
  msg.push_back(service);
  // Elements are moved out one by one, so frames keeps its size and has room for them to be moved
  // back on failure. Two frames make a message of five.
  msg.insert(msg.end(), std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
  // What the line after the send shows of the frames is taken before they are.
  std::optional<Field> shown;
  if (logger_.Enabled(Level::kDebug)) shown = FramesField("message", msg);
  base::Error err = socket_ ? socket_->SendMessageTaking(msg) : base::Error::New("client socket is nil");
  // EAGAIN here means that the send timeout ran out.
  if (const ZmqErrno* n = base::As<ZmqErrno>(err); n && n->number == EAGAIN) err = errClientBrokerUnreachable;
  if (err) {
    LogLazily(logger_, Level::kError, "Client: Failed to send request to broker",
              [&](auto log) { log({FramesField("message", msg), Field("error", err)}); });
    // This follows the log call, which still reads these frames from msg.
    std::move(msg.begin() + 3, msg.end(), frames.begin());
    return err;
  }
  if (shown) {
    LogLazily(logger_, Level::kDebug, "Client: sent request to the broker",
              [&](auto log) { log({FrameField("service", service), *shown}); });
  }
  return {};
}

base::Result<Frames> Client::Recv() {
  if (!poller_ || !socket_) {
    base::Error err = base::Error::New("client socket is nil");
    logger_.Error("Client: Failed to poll the client socket", {Field("error", err)});
    return err;
  }
  auto ready = poller_->Poll(timeout_);
  if (!ready.ok()) {
    logger_.Error("Client: Failed to poll the client socket", {Field("error", ready.error())});
    return ready.error();
  }
  if (ready->empty()) return errClientRecvTimedOut;
  return TakeReply();
}

base::Result<Frames> Client::TakeReply() {
  if (!socket_) {
    base::Error err = base::Error::New("client socket is nil");
    logger_.Error("Client: Failed to receive the message", {Field("error", err)});
    return err;
  }
  auto got = socket_->RecvMessage(kDontWait);
  if (!got.ok()) {
    logger_.Error("Client: Failed to receive the message", {Field("error", got.error())});
    return got.error();
  }
  if (got->empty()) return errClientRecvTimedOut;
  Frames& msg = *got;
  LogLazily(logger_, Level::kDebug, "Client: received reply", [&](auto log) { log({FramesField("message", msg)}); });
  // Three header frames and at least one payload frame; the indexing below relies on this check.
  if (msg.size() < 4) {
    logger_.Error("Client: Length of the message, len(msg) < 4");
    return errClientMsgTooShort;
  }
  if (!msg[0].empty()) logger_.Error("Client: 0th frame is not empty");
  if (msg[1] != kMdpClient) logger_.Error("Client: First frame value is not MDPC01");
  // A reply of five frames yields its last two.
  return Frames(std::make_move_iterator(msg.begin() + 3), std::make_move_iterator(msg.end()));
}

// Closing twice is harmless. On failure the socket and poller are kept, so the call can be
// repeated.
base::Error Client::Close() {
  if (!socket_) return {};
  if (base::Error err = socket_->Close()) {
    logger_.Error("Client: Failed to close the socket to the broker", {Field("error", err)});
    return err;
  }
  poller_.reset();
  socket_.reset();
  return {};
}

}  // namespace agent::zeromq
