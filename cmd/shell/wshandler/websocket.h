// The cloud link's face for the rest of the shell: the queue of received frames and the queue of
// frames to send. A frame is the bytes of one binary WebSocket message, undecoded.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "libs/base/channel.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace shell::wshandler {

// One binary WebSocket message as it travels (a frame of the frame codec).
using Frame = std::string;

// Room in the outgoing queue.
inline constexpr std::size_t txBufferSize = 8;

// Write's error when the outgoing queue is full: "failed to write to channel".
extern const base::Error errWriteToChannel;

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The receiving end of the unbuffered queue of received frames: a frame is handed over only to
  // a receiver waiting at that moment.
  virtual base::Channel<Frame> Read() const = 0;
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
base::Channel<Frame> newRxChan();
base::Channel<Frame> newTxChan();

// The face over the two queues.
std::shared_ptr<WebSocket> NewWebSocket(base::Channel<Frame> rxChan, base::Channel<Frame> txChan);
// The face over the two queues and the link's connection state (none: never connected).
std::shared_ptr<WebSocket> NewWebSocket(base::Channel<Frame> rxChan, base::Channel<Frame> txChan, LinkUp up);

}  // namespace shell::wshandler
