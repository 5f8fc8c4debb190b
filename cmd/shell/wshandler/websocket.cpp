/*
 * Counts the bytes of live received frames and puts one object over the link's two queues, with a
 * send that either refuses at once or waits for room while the link is up.
 */
#include "cmd/shell/wshandler/websocket.h"

namespace shell::wshandler {

const base::Error errWriteToChannel = base::Error::New("failed to write to channel");

ReceivedFrame::ReceivedFrame(std::vector<agent::v2::RoutedAgentMsg> records, std::size_t size,
                             std::shared_ptr<std::atomic<std::size_t>> held)
    : records_(std::move(records)), size_(size), held_(std::move(held)) {
  if (held_) held_->fetch_add(size_);
}

ReceivedFrame::~ReceivedFrame() {
  // Takes back exactly what the constructor added: size_ does not change in between, even when the
  // consumer has emptied the records.
  if (held_) held_->fetch_sub(size_);
}

namespace {

class webSocketImpl final : public WebSocket {
 public:
  webSocketImpl(base::Channel<Received> rx, base::Channel<Frame> tx, LinkUp up)
      : rxChan(std::move(rx)), txChan(std::move(tx)), up(std::move(up)) {}
  base::Channel<Received> Read() const override { return rxChan; }
  base::Error Write(Frame frame) override {
    if (!txChan.TrySend(std::move(frame))) return errWriteToChannel;
    return {};
  }
  base::Error WriteWhileConnected(const base::Context& ctx, Frame frame, base::Duration limit,
                                  base::Clock& clock) override {
    // The flag is read once, before the wait: a connection that closes meanwhile does not end it,
    // so the limit and the context bound it.
    if (!up || !up->load()) return Write(std::move(frame));
    if (!txChan.Send(base::Context::WithTimeout(ctx, limit, clock), std::move(frame))) return errWriteToChannel;
    return {};
  }

 private:
  base::Channel<Received> rxChan;
  base::Channel<Frame> txChan;
  LinkUp up;
};

}  // namespace

// Serves implementations that override only Write: the context, limit and clock go unused.
base::Error WebSocket::WriteWhileConnected(const base::Context&, Frame frame, base::Duration, base::Clock&) {
  return Write(std::move(frame));
}

base::Channel<Received> newRxChan() { return base::Channel<Received>(rxBufferSize); }
base::Channel<Frame> newTxChan() { return base::Channel<Frame>(txBufferSize); }

std::shared_ptr<WebSocket> NewWebSocket(base::Channel<Received> rxChan, base::Channel<Frame> txChan) {
  // Without a flag, WriteWhileConnected behaves as Write and never waits.
  return NewWebSocket(std::move(rxChan), std::move(txChan), nullptr);
}

std::shared_ptr<WebSocket> NewWebSocket(base::Channel<Received> rxChan, base::Channel<Frame> txChan, LinkUp up) {
  return std::make_shared<webSocketImpl>(std::move(rxChan), std::move(txChan), std::move(up));
}

}  // namespace shell::wshandler
