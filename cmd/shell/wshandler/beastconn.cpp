#include "cmd/shell/wshandler/beastconn.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

namespace shell::wshandler {

const base::Error errIOTimeout = base::Error::New("i/o timeout");

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// One open connection over a stream of WebSocket Stream.
template <class WsStream>
class BeastConn final : public ClientConn {
 public:
  BeastConn(std::unique_ptr<IoRunner> io, std::unique_ptr<ssl::context> tls, std::unique_ptr<WsStream> ws,
            std::string remote)
      : io_(std::move(io)), tls_(std::move(tls)), ws_(std::move(ws)), timer_(io_->ioc()), remote_(std::move(remote)) {
    io_->DriveFromCallers();
  }

  ~BeastConn() override {
    (void)Close();
    // Handlers still queued refer to the streams: the thread ends before they go.
    io_->Stop();
  }

  base::Error Close() override {
    io_->Run([this] {
      if (closed_) return;
      closed_ = true;
      error_code ignored;
      timer_.cancel();
      Socket(*ws_).shutdown(tcp::socket::shutdown_both, ignored);
      Socket(*ws_).close(ignored);
    });
    return {};
  }

  base::Error ReadMessage(int& messageType, std::string& data) override {
    return ReadMessageIdle(messageType, data, [] {});
  }

  base::Error ReadMessageIdle(int& messageType, std::string& data, const std::function<void()>& onIdle) override {
    // The one copy: Beast reads the message straight into the caller's buffer, whose room is reused.
    data.clear();
    auto buffer = net::dynamic_buffer(data, kMaxMessageSize);
    const base::TimePoint deadline = deadline_.load();
    error_code ec = io_->AwaitHere(
        [&](auto handler) {
          timedOut_ = false;
          reading_ = true;
          WatchDeadline(deadline);
          ws_->async_read(buffer, [this, handler = std::move(handler)](error_code rec, std::size_t n) mutable {
            reading_ = false;
            handler(rec, n);
          });
        },
        onIdle);
    if (timedOut_) return base::Errorf("read tcp {}: {}", remote_, errIOTimeout);
    if (ec == websocket::error::closed) {
      auto reason = ws_->reason();
      return base::Errorf("websocket: close {} {}", static_cast<int>(reason.code),
                          std::string(reason.reason.data(), reason.reason.size()));
    }
    if (ec) return IoError("read tcp " + remote_, ec);
    messageType = ws_->got_text() ? TextMessage : BinaryMessage;
    return {};
  }

  base::Error SetReadDeadline(base::TimePoint t) override {
    deadline_.store(t);
    return {};
  }

  base::Error WriteMessage(int messageType, const std::string& data) override {
    error_code ec = io_->Await([&](auto handler) {
      ws_->binary(messageType == BinaryMessage);
      ws_->async_write(net::buffer(data), std::move(handler));
    });
    if (ec) return IoError("write tcp " + remote_, ec);
    return {};
  }

 private:
  // The read deadline's timer is not armed and cancelled for every read: it stays armed for the
  // earliest deadline a read has had, and when it fires it either ends the read in progress, whose
  // deadline has passed, or sets itself again for that read's deadline. A read then costs no timer
  // operation unless its deadline comes before the armed one.
  void WatchDeadline(base::TimePoint deadline) {
    using steady = std::chrono::steady_clock;
    if (deadline == base::TimePoint::max()) {
      readDeadline_ = steady::time_point::max();
      return;
    }
    // Counted on the monotonic clock from the start of the read.
    readDeadline_ = steady::now() + (deadline - std::chrono::system_clock::now());
    if (!timerArmed_ || readDeadline_ < timerAt_) ArmTimer(readDeadline_);
  }

  void ArmTimer(std::chrono::steady_clock::time_point at) {
    timerArmed_ = true;
    timerAt_ = at;
    const uint64_t generation = ++timerGeneration_;
    timer_.expires_at(at);
    timer_.async_wait([this, generation](error_code ec) {
      // A wait replaced by a later one, or the timer cancelled by Close.
      if (ec || generation != timerGeneration_) return;
      timerArmed_ = false;
      if (closed_ || !reading_ || readDeadline_ == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() < readDeadline_) {
        ArmTimer(readDeadline_);
        return;
      }
      timedOut_ = true;
      error_code ignored;
      Socket(*ws_).close(ignored);
    });
  }

  std::unique_ptr<IoRunner> io_;
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<WsStream> ws_;
  net::steady_timer timer_;
  std::string remote_;
  std::atomic<base::TimePoint> deadline_{base::TimePoint::max()};
  // Handler state, touched only by the thread that runs the connection's handlers at the time.
  bool closed_ = false;
  bool reading_ = false;
  bool timedOut_ = false;
  std::chrono::steady_clock::time_point readDeadline_ = std::chrono::steady_clock::time_point::max();
  bool timerArmed_ = false;
  std::chrono::steady_clock::time_point timerAt_{};
  uint64_t timerGeneration_ = 0;
};

}  // namespace

template <class WsStream>
std::unique_ptr<ClientConn> NewBeastConn(std::unique_ptr<IoRunner> io, std::unique_ptr<ssl::context> tls,
                                         std::unique_ptr<WsStream> ws, std::string remote) {
  return std::make_unique<BeastConn<WsStream>>(std::move(io), std::move(tls), std::move(ws), std::move(remote));
}

template std::unique_ptr<ClientConn> NewBeastConn<PlainStream>(std::unique_ptr<IoRunner>, std::unique_ptr<ssl::context>,
                                                               std::unique_ptr<PlainStream>, std::string);
template std::unique_ptr<ClientConn> NewBeastConn<TLSStream>(std::unique_ptr<IoRunner>, std::unique_ptr<ssl::context>,
                                                             std::unique_ptr<TLSStream>, std::string);

}  // namespace shell::wshandler
