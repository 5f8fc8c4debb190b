// The open connection of the cloud link over Beast's WebSocket stream, and the stream layer that
// keeps the opening handshake's response as the server sent it. The dial builds the streams and
// hands them over to NewBeastConn once the handshake is done.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "cmd/shell/wshandler/dialer.h"
#include "cmd/shell/wshandler/iorunner.h"
#include "libs/base/error.h"

namespace shell::wshandler {

// "i/o timeout": a read past its deadline, a dial past its limit.
extern const base::Error errIOTimeout;

// A stream layer that, while `capture` is set, keeps a copy of the first bytes read through it:
// the opening handshake's response as the server sent it, whose status line is then at hand even
// when Beast gives the response up (a body above its limit, a time-out inside the body).
template <class Next>
class Tap {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  static constexpr std::size_t kMaxCaptured = 16 << 10;

  template <class... Args>
  explicit Tap(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (capture == nullptr) {
      // Past the handshake: straight through, the handler's own allocator kept.
      next_.async_read_some(buffers, std::forward<Handler>(handler));
      return;
    }
    next_.async_read_some(buffers, [this, buffers, h = std::forward<Handler>(handler)](
                                       boost::system::error_code ec, std::size_t n) mutable {
      if (capture != nullptr && capture->size() < kMaxCaptured && n > 0) {
        std::size_t take = std::min(n, kMaxCaptured - capture->size());
        std::size_t at = capture->size();
        capture->resize(at + take);
        boost::asio::buffer_copy(boost::asio::buffer(capture->data() + at, take), buffers, take);
      }
      h(ec, n);
    });
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  std::string* capture = nullptr;

 private:
  Next next_;
};

template <class Next>
void teardown(boost::beast::role_type role, Tap<Next>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, Tap<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// The TCP stream under both: on the io_context's own executor type, so that the operations of
// every message copy a plain executor instead of a type-erased one.
using TCPStream = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// The two streams of the link: ws and wss.
using PlainStream = boost::beast::websocket::stream<Tap<TCPStream>>;
using TLSStream = boost::beast::websocket::stream<Tap<boost::beast::ssl_stream<TCPStream>>>;

template <class WsStream>
TCPStream::socket_type& Socket(WsStream& ws) {
  return boost::beast::get_lowest_layer(ws).socket();
}

inline base::Error IoError(const std::string& op, const boost::system::error_code& ec) {
  return base::Errorf("{}: {}", op, ec.message());
}

// The connection over a stream whose opening handshake is done; `remote` names the peer in errors
// ("read tcp 127.0.0.1:443: ..."). Its handlers run on the callers' threads from now on. For
// PlainStream and TLSStream (tls is null for the first).
template <class WsStream>
std::unique_ptr<ClientConn> NewBeastConn(std::unique_ptr<IoRunner> io, std::unique_ptr<boost::asio::ssl::context> tls,
                                         std::unique_ptr<WsStream> ws, std::string remote);

}  // namespace shell::wshandler
