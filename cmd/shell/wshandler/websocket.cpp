#include "cmd/shell/wshandler/websocket.h"

namespace shell::wshandler {

const base::Error errWriteToChannel = base::Error::New("failed to write to channel");

namespace {

class webSocketImpl final : public WebSocket {
 public:
  webSocketImpl(base::Channel<Frame> rx, base::Channel<Frame> tx) : rxChan(std::move(rx)), txChan(std::move(tx)) {}
  base::Channel<Frame> Read() const override { return rxChan; }
  base::Error Write(Frame frame) override {
    if (!txChan.TrySend(std::move(frame))) return errWriteToChannel;
    return {};
  }

 private:
  base::Channel<Frame> rxChan;
  base::Channel<Frame> txChan;
};

}  // namespace

base::Channel<Frame> newRxChan() { return base::Channel<Frame>(0); }
base::Channel<Frame> newTxChan() { return base::Channel<Frame>(txBufferSize); }

std::shared_ptr<WebSocket> NewWebSocket(base::Channel<Frame> rxChan, base::Channel<Frame> txChan) {
  return std::make_shared<webSocketImpl>(std::move(rxChan), std::move(txChan));
}

}  // namespace shell::wshandler
