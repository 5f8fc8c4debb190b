#include "cmd/shell/wshandler/beastconn.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include "libs/base/channel.h"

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
    room_.Close();
    io_->Run([this] {
      if (closed_) return;
      closed_ = true;
      error_code ignored;
      timer_.cancel();
      // Ends the reads and writes in progress (Wine's close alone leaves a pending send waiting).
      Socket(*ws_).cancel(ignored);
      Socket(*ws_).shutdown(tcp::socket::shutdown_both, ignored);
      Socket(*ws_).close(ignored);
    });
    return {};
  }

  base::Error ReadMessage(int& messageType, std::string& data) override {
    return ReadMessageIdle(messageType, data, [] {});
  }

  base::Error ReadMessageIdle(int& messageType, std::string& data, const std::function<void()>& onIdle) override {
    // A message of one frame is read straight into the caller's buffer, whose room is reused.
    data.clear();
    std::vector<std::string> later;
    const base::TimePoint deadline = deadline_.load();
    error_code ec = io_->AwaitHere(
        [&](auto handler) {
          timedOut_ = false;
          reading_ = true;
          WatchDeadline(deadline);
          ReadFrames(data, later, [this, handler = std::move(handler)](error_code rec) mutable {
            reading_ = false;
            handler(rec, 0);
          });
        },
        onIdle);
    if (!later.empty()) Join(data, later);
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

  base::Error QueueMessage(const base::Context& ctx, std::string data) override {
    const bool room = room_.Send(ctx, '\0');
    bool start = false;
    {
      std::lock_guard lock(writeMu_);
      queue_.push_back(std::move(data));
      if (writeErr_) return writeErr_;
      if (!room) return ctx.Done() ? ctx.Err() : IoError("write tcp " + remote_, net::error::operation_aborted);
      start = !writing_;
      writing_ = true;
    }
    // The thread that runs the connection's handlers (the reader, waiting for the network) starts
    // the write; this one goes back for the next message at once.
    if (start) io_->Soon([this] { WriteNext(); }, [this] { return !Writing(); });
    return {};
  }

  Unwritten TakeUnwritten() override {
    (void)Close();
    // A write in progress ends at the close: as written when the network had taken it, else with
    // an error. Once it has, nothing touches the queue any more.
    io_->WaitUntil([this] { return !Writing(); });
    std::lock_guard lock(writeMu_);
    Unwritten left{{std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end())}, written_,
                   writeErr_};
    queue_.clear();
    return left;
  }

 private:
  // The most messages queued and not yet written.
  static constexpr std::size_t kQueuedWrites = 8;

  bool Writing() {
    std::lock_guard lock(writeMu_);
    return writing_;
  }

  // A handler of the connection: writes the first message of the queue and, once it is written,
  // the next, until the queue is empty, a write fails or the connection is closed. A failed write
  // leaves the stream unusable: it closes the connection, which ends the reader's read as well.
  void WriteNext() {
    const std::string* next = nullptr;
    {
      std::lock_guard lock(writeMu_);
      if (closed_ || writeErr_ || queue_.empty()) {
        writing_ = false;
        return;
      }
      next = &queue_.front();
    }
    ws_->binary(true);
    ws_->async_write(net::buffer(*next), [this](error_code ec, std::size_t) {
      {
        std::lock_guard lock(writeMu_);
        if (ec) {
          writeErr_ = IoError("write tcp " + remote_, ec);
          writing_ = false;
        } else {
          queue_.pop_front();
          ++written_;
        }
      }
      if (ec) {
        room_.Close();
        error_code ignored;
        Socket(*ws_).close(ignored);
        return;
      }
      (void)room_.TryRecv();
      WriteNext();
    });
  }

  // Fresh room that one read of the network fills at most: the buffer's bytes come to exist as
  // they arrive, while the room reserved for a frame stays untouched until then.
  static constexpr std::size_t kReadStep = std::size_t{64} << 10;
  // The least room taken for a frame of a message in several frames (when the frames are small,
  // several share it).
  static constexpr std::size_t kLaterRoom = std::size_t{1} << 20;

  // Reads the rest of the message, frame by frame, into data and, once data holds its first MiB,
  // into pieces in later: the room for a frame is reserved once its header tells its length
  // (which Beast has held against the message limit by then), so a long frame is neither grown by
  // doubling nor copied, and a long message in several frames is copied once, when its pieces are
  // joined. done gets the read's end.
  template <class Done>
  void ReadFrames(std::string& data, std::vector<std::string>& later, Done&& done) {
    std::size_t total = data.size();
    for (const std::string& piece : later) total += piece.size();
    const std::size_t left = kMaxMessageSize - std::min(total, kMaxMessageSize);
    // The frame's bytes still to come once its header was read; before that, a header's worth.
    const std::size_t frame = std::min(ws_->read_size_hint(std::size_t{1536}), left);
    std::string* into = later.empty() ? &data : &later.back();
    if (into->capacity() - into->size() < frame) {
      if (into == &data && data.size() < kLaterRoom) {
        // The start of the message grows in place: at once to the end of a long frame, by doubling
        // for short ones.
        data.reserve(std::max(data.size() + frame, std::min(2 * data.capacity(), kLaterRoom)));
      } else {
        into = &later.emplace_back();
        into->reserve(std::max(frame, std::min(kLaterRoom, left)));
      }
    }
    const std::size_t at = into->size();
    const std::size_t room = std::max<std::size_t>(1, std::min({frame, kReadStep, into->capacity() - at}));
    into->resize(at + room);
    auto next = [this, &data, &later, into, at, done = std::forward<Done>(done)](error_code ec, std::size_t n) mutable {
      into->resize(at + n);
      if (ec || ws_->is_message_done()) {
        done(ec);
        return;
      }
      ReadFrames(data, later, std::move(done));
    };
    // A frame already buffered completes on the reading thread, without a turn of the reactor.
    ws_->async_read_some(net::buffer(into->data() + at, room), net::bind_executor(io_->completions(), std::move(next)));
  }

  // The message whose frames were read into data and later, whole in data, sized to it.
  static void Join(std::string& data, std::vector<std::string>& later) {
    std::size_t total = data.size();
    for (const std::string& piece : later) total += piece.size();
    std::string whole;
    whole.reserve(total);
    whole.append(data);
    std::string().swap(data);
    for (std::string& piece : later) {
      whole.append(piece);
      std::string().swap(piece);
    }
    data.swap(whole);
  }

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
  // The queued writes: a place in room_ for each message queued and not written, and the
  // messages, shared by QueueMessage's caller and the thread that writes them.
  base::Channel<char> room_{kQueuedWrites};
  std::mutex writeMu_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  std::size_t written_ = 0;
  base::Error writeErr_;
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
