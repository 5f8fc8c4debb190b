// The bus's seam to libzmq: a socket and a poller interface, so that another implementation
// (a test double, another messaging library) can take libzmq's place.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/zeromq/protocol.h"
#include "libs/base/clock.h"
#include "libs/base/error.h"

namespace agent::zeromq {

enum class SocketType { kRouter, kDealer };

// The detail of an error of libzmq: its error number (EADDRINUSE for an address that is taken),
// found with base::As<ZmqErrno> through any wrapping.
struct ZmqErrno {
  int number = 0;
  bool operator==(const ZmqErrno&) const = default;
};

// Flags of RecvMessage.
inline constexpr int kDontWait = 1;
// Events of Poller::Add.
inline constexpr short kPollIn = 1;

// One socket. The broker uses Bind, SetRcvhwm and LastEndpoint; the endpoints use Connect,
// SetRoutingID and SetLinger, the client SetImmediate and SetSendTimeout; all of them send, receive and close, and enable IPv6 for an IPv6
// host.
class Socket {
 public:
  virtual ~Socket() = default;
  virtual base::Error Bind(const std::string& address) = 0;
  virtual base::Error Connect(const std::string& address) = 0;
  virtual base::Error Close() = 0;
  // One whole multipart message. With kDontWait an empty socket gives no frames at once (a
  // message has at least one). A message of more than kMaxMessageSize bytes in all is read to its
  // end, dropped and reported as an error.
  virtual base::Result<Frames> RecvMessage(int flags) = 0;
  virtual base::Error SendMessage(const Frames& parts) = 0;
  // As SendMessage, but the long parts are handed to the library as they are, not copied: they are
  // taken (left empty) once queued. On a failure the parts not queued are left as they were.
  virtual base::Error SendMessageTaking(Frames& parts) { return SendMessage(parts); }
  virtual base::Error SetRcvhwm(int count) = 0;
  virtual base::Error SetRoutingID(const std::string& id) = 0;
  virtual base::Error SetLinger(int millis) = 0;
  // ZMQ_IPV6: needed to bind or connect to an IPv6 address.
  virtual base::Error SetIPv6(bool enabled) = 0;
  // ZMQ_IMMEDIATE: messages go only to a connection that is complete; with none, a send waits
  // (up to the send time-out) instead of queueing the message for a peer that may never come.
  virtual base::Error SetImmediate(bool) { return {}; }
  // ZMQ_SNDTIMEO: the longest a send waits for room; past it the send fails with EAGAIN.
  virtual base::Error SetSendTimeout(base::Duration) { return {}; }
  // The address the socket was last bound to (ZMQ_LAST_ENDPOINT).
  virtual base::Result<std::string> LastEndpoint() = 0;
};

using BrokerSocket = Socket;
using WorkerSocket = Socket;
using ClientSocket = Socket;

class Poller {
 public:
  virtual ~Poller() = default;
  virtual void Add(Socket* socket, short events) = 0;
  // The sockets that became ready within `timeout` (none when it passed).
  virtual base::Result<std::vector<Socket*>> Poll(base::Duration timeout) = 0;
};

// The sockets one task watches for input across many waits, added and removed as it goes. A wait
// looks again only at the sockets that had news since the last one (and those it last returned),
// not at every socket of the set: what a task holding many sockets needs.
class Watch {
 public:
  virtual ~Watch() = default;
  virtual void Add(Socket* socket) = 0;
  virtual void Remove(Socket* socket) = 0;
  // The sockets of the set with input queued, waiting up to `timeout` for one; it may give none
  // before the time is up (news that was not input).
  virtual base::Result<std::vector<Socket*>> Wait(base::Duration timeout) = 0;
  // True when another thread may Add a socket (one it no longer uses) while a Wait runs, and that
  // wait then gives it as soon as it has input: the waiting task need not be woken to watch it.
  // Else only the waiting thread adds, between waits. Remove is the waiting thread's alone.
  virtual bool AddsWhileWaiting() const { return false; }
};

// Makes sockets and pollers; the libzmq one is the default everywhere.
class SocketFactory {
 public:
  virtual ~SocketFactory() = default;
  virtual base::Result<std::unique_ptr<Socket>> NewSocket(SocketType type) = 0;
  virtual std::unique_ptr<Poller> NewPoller() = 0;
  // A watch set; this one polls every socket of the set at each wait (NewPoller).
  virtual std::unique_ptr<Watch> NewWatch();
};

// The libzmq implementation, over the process's one libzmq context. Its sockets refuse frames of
// more than kMaxMessageSize bytes (ZMQ_MAXMSGSIZE): libzmq drops the connection of a peer that
// sends one before it buffers the frame.
SocketFactory& ZmqSockets();

// An in-process pair that wakes a poll loop: the loop watches `in`, other threads write an empty
// message to `out`. Each pair has an address of its own (the prefix and a process-wide count).
struct WakePair {
  std::unique_ptr<Socket> in;
  std::unique_ptr<Socket> out;
};
// None when the factory cannot make the pair (the tests' scripted sockets); the loop then looks
// for its news in slices.
std::optional<WakePair> NewWakePair(SocketFactory& sockets, std::string_view prefix);
// Takes every wake-up `in` holds, without waiting.
void DrainWakeUps(Socket& in);

}  // namespace agent::zeromq
