#include "cmd/shell/wshandler/websocket.h"

namespace shell::wshandler {

const base::Error errWriteToChannel = base::Error::New("failed to write to channel");

ReceivedFrame::ReceivedFrame(std::vector<agent::v2::RoutedAgentMsg> records, std::size_t size,
                             std::shared_ptr<std::atomic<std::size_t>> held)
    : records_(std::move(records)), size_(size), held_(std::move(held)) {
  if (held_) held_->fetch_add(size_);
}

ReceivedFrame::~ReceivedFrame() {
  if (held_) held_->fetch_sub(size_);
}

namespace {

class webSocketImpl final : public WebSocket {
 public:
  webSocketImpl(base::Channel<Received> rx, base::Channel<Frame> tx) : rxChan(std::move(rx)), txChan(std::move(tx)) {}
  base::Channel<Received> Read() const override { return rxChan; }
  base::Error Write(Frame frame) override {
    if (!txChan.TrySend(std::move(frame))) return errWriteToChannel;
    return {};
  }

 private:
  base::Channel<Received> rxChan;
  base::Channel<Frame> txChan;
};

}  // namespace

base::Channel<Received> newRxChan() { return base::Channel<Received>(rxBufferSize); }
base::Channel<Frame> newTxChan() { return base::Channel<Frame>(txBufferSize); }

std::shared_ptr<WebSocket> NewWebSocket(base::Channel<Received> rxChan, base::Channel<Frame> txChan) {
  return std::make_shared<webSocketImpl>(std::move(rxChan), std::move(txChan));
}

}  // namespace shell::wshandler
