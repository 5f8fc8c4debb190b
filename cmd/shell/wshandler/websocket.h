// The cloud link's face for the rest of the shell: the queue of received frames, each decoded once
// by the link, and the queue of frames to send, each the bytes of one binary WebSocket message.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "agent/v2/agent.pb.h"

#include "libs/base/channel.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace shell::wshandler {

// One binary WebSocket message as it travels (a frame of the frame codec).
using Frame = std::string;

// One received message as the link hands it on: its records in frame order, decoded once, and the
// bytes they take. While anyone holds the frame its bytes count against the link's budget of
// received bytes (`held`); the last holder's release gives them back.
class ReceivedFrame {
 public:
  ReceivedFrame(std::vector<agent::v2::RoutedAgentMsg> records, std::size_t size,
                std::shared_ptr<std::atomic<std::size_t>> held = nullptr);
  ~ReceivedFrame();
  ReceivedFrame(const ReceivedFrame&) = delete;
  ReceivedFrame& operator=(const ReceivedFrame&) = delete;

  const std::vector<agent::v2::RoutedAgentMsg>& Records() const { return records_; }
  // For the frame's one consumer, which may take what the records hold.
  std::vector<agent::v2::RoutedAgentMsg>& Records() { return records_; }
  std::size_t Size() const { return size_; }

 private:
  std::vector<agent::v2::RoutedAgentMsg> records_;
  std::size_t size_;
  std::shared_ptr<std::atomic<std::size_t>> held_;
};

// A received frame as it travels through rxChan, to the one task that handles it.
using Received = std::shared_ptr<ReceivedFrame>;

// Room in the outgoing queue.
inline constexpr std::size_t txBufferSize = 8;
// Room in the queue of received frames: a burst waits here while the router hands frames over.
// Its real bound is the bytes the frames hold (the reader's limit on received bytes held at once):
// room for many small frames lets the reader go on reading, and so answering the cloud's
// keepalive pings, while the router works through a burst that the modules take at their pace;
// only past it does the reader wait and the TCP window hold the cloud back.
inline constexpr std::size_t rxBufferSize = 16384;
// The most frames the reader hands on together.
inline constexpr std::size_t rxBatchFrames = 32;

// Write's error when the outgoing queue is full: "failed to write to channel".
extern const base::Error errWriteToChannel;

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The receiving end of the queue of received frames (room for rxBufferSize).
  virtual base::Channel<Received> Read() const = 0;
  // Offers the frame to the outgoing queue without waiting; errWriteToChannel when it is full
  // (the frame is then not sent).
  virtual base::Error Write(Frame frame) = 0;
  // As Write, but while a connection is open and its writer drains the queue, waits for room up
  // to `limit` (on `clock`) or the end of `ctx`; with no connection open it does not wait.
  // errWriteToChannel when the frame was not queued.
  virtual base::Error WriteWhileConnected(const base::Context& ctx, Frame frame, base::Duration limit,
                                          base::Clock& clock);
};

// Whether a connection of the link is open: set by the link, read by WriteWhileConnected.
using LinkUp = std::shared_ptr<std::atomic<bool>>;

// The two queues, made once for the life of the process.
base::Channel<Received> newRxChan();
base::Channel<Frame> newTxChan();

// The face over the two queues.
std::shared_ptr<WebSocket> NewWebSocket(base::Channel<Received> rxChan, base::Channel<Frame> txChan);
// The face over the two queues and the link's connection state (none: never connected).
std::shared_ptr<WebSocket> NewWebSocket(base::Channel<Received> rxChan, base::Channel<Frame> txChan, LinkUp up);

}  // namespace shell::wshandler
