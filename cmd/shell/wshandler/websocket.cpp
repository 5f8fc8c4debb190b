#include "cmd/shell/wshandler/websocket.h"

namespace shell::wshandler {

const base::Error errWriteToChannel = base::Error::New("failed to write to channel");

namespace {

class webSocketImpl final : public WebSocket {
 public:
  webSocketImpl(base::Channel<Frame> rx, base::Channel<Frame> tx, LinkUp up)
      : rxChan(std::move(rx)), txChan(std::move(tx)), up(std::move(up)) {}
  base::Channel<Frame> Read() const override { return rxChan; }
  base::Error Write(Frame frame) override {
    if (!txChan.TrySend(std::move(frame))) return errWriteToChannel;
    return {};
  }
  base::Error WriteWhileConnected(const base::Context& ctx, Frame frame, base::Duration limit,
                                  base::Clock& clock) override {
    if (!up || !up->load()) return Write(std::move(frame));
    if (!txChan.Send(base::Context::WithTimeout(ctx, limit, clock), std::move(frame))) return errWriteToChannel;
    return {};
  }

 private:
  base::Channel<Frame> rxChan;
  base::Channel<Frame> txChan;
  LinkUp up;
};

}  // namespace

base::Error WebSocket::WriteWhileConnected(const base::Context&, Frame frame, base::Duration, base::Clock&) {
  return Write(std::move(frame));
}

base::Channel<Frame> newRxChan() { return base::Channel<Frame>(0); }
base::Channel<Frame> newTxChan() { return base::Channel<Frame>(txBufferSize); }

std::shared_ptr<WebSocket> NewWebSocket(base::Channel<Frame> rxChan, base::Channel<Frame> txChan) {
  return NewWebSocket(std::move(rxChan), std::move(txChan), nullptr);
}

std::shared_ptr<WebSocket> NewWebSocket(base::Channel<Frame> rxChan, base::Channel<Frame> txChan, LinkUp up) {
  return std::make_shared<webSocketImpl>(std::move(rxChan), std::move(txChan), std::move(up));
}

}  // namespace shell::wshandler
