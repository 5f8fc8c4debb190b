#include "cmd/shell/wshandler/dialer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace shell::wshandler {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using ::testing::HasSubstr;

// A one-connection peer on 127.0.0.1 whose behaviour a test gives as a function of the accepted
// socket.
class Peer {
 public:
  explicit Peer(std::function<void(tcp::socket&)> serve) : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      beast::error_code ec;
      tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (!ec) serve(s);
    });
  }
  ~Peer() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::string URL(const std::string& path = "/p") const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Accepts the upgrade, keeps the request's header names, then runs `then`.
std::function<void(tcp::socket&)> WebSocketPeer(std::vector<std::string>* names,
                                                std::function<void(websocket::stream<tcp::socket&>&)> then) {
  return [names, then](tcp::socket& s) {
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    beast::error_code ec;
    http::read(s, buf, req, ec);
    if (ec) return;
    if (names) {
      for (const auto& f : req) names->push_back(std::string(f.name_string()) + "=" + std::string(f.value()));
    }
    websocket::stream<tcp::socket&> ws(s);
    ws.accept(req, ec);
    if (!ec) then(ws);
  };
}

base::Context Background() { return base::Context::Background(); }

// The calling thread's id as the system's thread lists name it; -1 where there are none.
long ThisThread() {
#ifdef __linux__
  return static_cast<long>(syscall(SYS_gettid));
#else
  return -1;
#endif
}

// How many times a thread of this process has given the processor up to wait (each wait that
// blocked, however short); -1 where the system does not say.
long VoluntarySwitches(long thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// A thread that waits with nothing to do must not wake to look: a handful of wake-ups over a
// second, where waking every few milliseconds makes dozens. Generous for a loaded machine.
constexpr long kIdleWakeUps = 10;

TEST(Dialer, SendsTheHeaderAsWrittenAndExchangesBinaryMessagesAnsweringPings) {
  std::vector<std::string> names;
  std::atomic<bool> ponged{false};
  Peer peer(WebSocketPeer(&names, [&](websocket::stream<tcp::socket&>& ws) {
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ponged = true;
    });
    ws.binary(true);
    ws.ping({});
    ws.write(net::buffer(std::string("\x00\x01hello", 7)));
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);  // the client's message; the pong arrives before it
    if (!ec) ws.write(b.data());
    ws.read(b, ec);
  }));
  DialResult d = NewWebSocketDialer()->DialContext(Background(), peer.URL("/tarnway/t/a?x=1"),
                                                   {{"X-Corvel-Authentication-Context", "raw.token"}});
  ASSERT_FALSE(d.err) << d.err.Text();
  ASSERT_TRUE(d.resp);
  EXPECT_EQ(d.resp->StatusCode, 101);
  EXPECT_THAT(names, ::testing::Contains("X-Corvel-Authentication-Context=raw.token"));
  for (const auto& n : names) EXPECT_THAT(n, ::testing::Not(HasSubstr("permessage-deflate")));
  int type = 0;
  std::string data;
  ASSERT_FALSE(d.conn->ReadMessage(type, data));
  EXPECT_EQ(type, BinaryMessage);
  EXPECT_EQ(data, std::string("\x00\x01hello", 7));
  // The ping was answered inside that read, before the message below.
  ASSERT_FALSE(d.conn->WriteMessage(BinaryMessage, "back"));
  ASSERT_FALSE(d.conn->ReadMessage(type, data));
  EXPECT_EQ(data, "back");
  EXPECT_TRUE(ponged);
  EXPECT_FALSE(d.conn->Close());
}

TEST(Dialer, AReadPastItsDeadlineFailsAndCloseUnblocksAWaitingRead) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto silent = [&](websocket::stream<tcp::socket&>& ws) {
    released.wait();
  };
  {
    Peer peer(WebSocketPeer(nullptr, silent));
    DialResult d = NewWebSocketDialer()->DialContext(Background(), peer.URL(), {});
    ASSERT_FALSE(d.err) << d.err.Text();
    ASSERT_FALSE(d.conn->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200)));
    auto begun = std::chrono::steady_clock::now();
    int type;
    std::string data;
    base::Error err = d.conn->ReadMessage(type, data);
    EXPECT_THAT(err.Text(), HasSubstr("i/o timeout"));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));

    std::promise<void> second;
    Peer peer2(WebSocketPeer(nullptr, silent));
    DialResult d2 = NewWebSocketDialer()->DialContext(Background(), peer2.URL(), {});
    ASSERT_FALSE(d2.err) << d2.err.Text();
    auto reader = std::async(std::launch::async, [&] {
      int t;
      std::string m;
      return d2.conn->ReadMessage(t, m);
    });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_FALSE(d2.conn->Close());
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(reader.get());
    release.set_value();
  }
}

// A long message comes whole into a buffer sized to it, whether it came in one frame or in many:
// the room for a frame is reserved once its header tells its length, and the frames of a message
// in several are joined once, never grown by doubling.
TEST(Dialer, ALongMessageIsReadIntoABufferOfItsSize) {
  const std::size_t kLong = std::size_t{40} << 20;
  struct Case {
    const char* name;
    std::size_t frame;  // 0: the message in one frame
  } cases[] = {{"one frame", 0}, {"frames of 1 MiB", std::size_t{1} << 20}, {"frames of 16 KiB", std::size_t{16} << 10}};
  std::string message(kLong, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + i / 4099);
  auto dial = [](const Peer& peer) {
    DialResult d = NewWebSocketDialer()->DialContext(Background(), peer.URL(), {});
    EXPECT_FALSE(d.err) << d.err.Text();
    return d;
  };
  int type = 0;
  std::string data;
  for (const Case& c : cases) {
    Peer peer(WebSocketPeer(nullptr, [&](websocket::stream<tcp::socket&>& ws) {
      beast::error_code ec;
      ws.binary(true);
      ws.auto_fragment(c.frame != 0);
      if (c.frame != 0) ws.write_buffer_bytes(c.frame);
      ws.write(net::buffer(message), ec);
      ws.auto_fragment(false);
      ws.write(net::buffer(std::string("after")), ec);
      beast::flat_buffer b;
      ws.read(b, ec);
    }));
    DialResult d = dial(peer);
    ASSERT_TRUE(d.conn);
    std::string().swap(data);
    ASSERT_FALSE(d.conn->ReadMessage(type, data)) << c.name;
    EXPECT_EQ(type, BinaryMessage);
    ASSERT_EQ(data.size(), message.size()) << c.name;
    EXPECT_TRUE(data == message) << c.name;
    EXPECT_LE(data.capacity(), kLong + kLong / 64) << c.name;
    // The next message reads as usual into the same buffer.
    ASSERT_FALSE(d.conn->ReadMessage(type, data)) << c.name;
    EXPECT_EQ(data, "after") << c.name;
    EXPECT_FALSE(d.conn->Close());
  }

  // A frame whose header claims more than the message limit is refused before any room is taken.
  Peer peer(WebSocketPeer(nullptr, [&](websocket::stream<tcp::socket&>& ws) {
    std::string frame = "\x82\x7f";
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((uint64_t{1} << 30) >> shift & 0xff);
    frame += std::string(64 << 10, 'x');
    beast::error_code ec;
    net::write(ws.next_layer(), net::buffer(frame), ec);
    beast::flat_buffer b;
    ws.read(b, ec);
  }));
  DialResult d = dial(peer);
  ASSERT_TRUE(d.conn);
  std::string().swap(data);
  EXPECT_THAT(d.conn->ReadMessage(type, data).Text(), HasSubstr("exceeded the locally configured limit"));
  EXPECT_LT(data.capacity(), std::size_t{1} << 20);
  EXPECT_FALSE(d.conn->Close());
}

// Reads one message on a task of its own while `meanwhile` runs here; the message, or the read's
// error. A read still waiting `limit` after `meanwhile` is ended by closing the connection.
std::string ReadWithin(ClientConn& conn, std::chrono::milliseconds limit, const std::function<void()>& meanwhile) {
  auto reader = std::async(std::launch::async, [&] {
    int t;
    std::string m;
    base::Error err = conn.ReadMessage(t, m);
    return err ? err.Text() : m;
  });
  meanwhile();
  if (reader.wait_for(limit) != std::future_status::ready) (void)conn.Close();
  return reader.get();
}

// Each read keeps the deadline set before it, whatever deadline an earlier read had: an earlier one
// than before still ends the read, and a passed deadline of an earlier read ends no later read.
TEST(Dialer, EachReadHoldsTheDeadlineSetBeforeIt) {
  using std::chrono::system_clock;
  // Sends "first", and "second" once the client asks for it; reads on until the client goes.
  auto twoMessages = [](websocket::stream<tcp::socket&>& ws) {
    beast::error_code ec;
    ws.binary(true);
    ws.write(net::buffer(std::string("first")), ec);
    beast::flat_buffer b;
    ws.read(b, ec);
    if (!ec) ws.write(net::buffer(std::string("second")), ec);
    while (!ec) ws.read(b, ec);
  };
  Peer peer(WebSocketPeer(nullptr, twoMessages));
  DialResult d = NewWebSocketDialer()->DialContext(Background(), peer.URL(), {});
  ASSERT_FALSE(d.err) << d.err.Text();
  int type = 0;
  std::string data;

  // A long deadline, then a short one: the short one ends the read.
  ASSERT_FALSE(d.conn->SetReadDeadline(system_clock::now() + std::chrono::hours(1)));
  ASSERT_FALSE(d.conn->ReadMessage(type, data));
  EXPECT_EQ(data, "first");
  ASSERT_FALSE(d.conn->SetReadDeadline(system_clock::now() + std::chrono::milliseconds(200)));
  EXPECT_THAT(ReadWithin(*d.conn, std::chrono::seconds(5), [] {}), HasSubstr("i/o timeout"));

  // A short deadline that passes after its read, while the next read waits under a long one.
  Peer peer2(WebSocketPeer(nullptr, twoMessages));
  DialResult d2 = NewWebSocketDialer()->DialContext(Background(), peer2.URL(), {});
  ASSERT_FALSE(d2.err) << d2.err.Text();
  const auto shortDeadline = system_clock::now() + std::chrono::milliseconds(1500);
  ASSERT_FALSE(d2.conn->SetReadDeadline(shortDeadline));
  ASSERT_FALSE(d2.conn->ReadMessage(type, data));
  EXPECT_EQ(data, "first");
  ASSERT_FALSE(d2.conn->SetReadDeadline(system_clock::now() + std::chrono::hours(1)));
  std::string second = ReadWithin(*d2.conn, std::chrono::seconds(5), [&] {
    std::this_thread::sleep_until(shortDeadline + std::chrono::milliseconds(500));
    EXPECT_FALSE(d2.conn->WriteMessage(BinaryMessage, "send the second"));
  });
  EXPECT_EQ(second, "second");
}

TEST(Dialer, AnswersOtherThanSwitchingProtocolsComeBackWithTheResponse) {
  Peer peer([](tcp::socket& s) {
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    beast::error_code ec;
    http::read(s, buf, req, ec);
    std::string answer = "HTTP/1.1 303 See Other\r\nLocation: https://elsewhere.corvel.localhost/x\r\n"
                         "Content-Length: 0\r\n\r\n";
    net::write(s, net::buffer(answer), ec);
  });
  DialResult d = NewWebSocketDialer()->DialContext(Background(), peer.URL(), {});
  EXPECT_TRUE(base::Is(d.err, ErrBadHandshake)) << d.err.Text();
  EXPECT_FALSE(d.conn);
  ASSERT_TRUE(d.resp);
  EXPECT_EQ(d.resp->StatusCode, 303);
  EXPECT_EQ(d.resp->Status(), "303 See Other");
  EXPECT_EQ(d.resp->Get("location"), "https://elsewhere.corvel.localhost/x");
}

TEST(Dialer, TheHandshakeEndsWithItsLimitOrTheContext) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto mute = [&](tcp::socket&) { released.wait(); };
  Peer slow(mute);
  auto begun = std::chrono::steady_clock::now();
  DialResult d = NewWebSocketDialer(std::chrono::milliseconds(200))->DialContext(Background(), slow.URL(), {});
  EXPECT_THAT(d.err.Text(), HasSubstr("i/o timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));

  Peer slower(mute);
  auto ctx = base::Context::WithTimeout(Background(), std::chrono::milliseconds(200), base::SystemClock());
  d = NewWebSocketDialer()->DialContext(ctx, slower.URL(), {});
  EXPECT_TRUE(d.err);
  EXPECT_TRUE(base::Is(d.err, ctx.Err())) << d.err.Text();
  release.set_value();
}

// A read that waits for the network sleeps until something happens: its deadline here. So do a
// write that waits for the peer and the read beside it, whichever of them runs the connection's
// handlers; the write's end then wakes its thread.
TEST(Dialer, AnIdleConnectionWakesItsThreadsOnlyForEvents) {
  if (VoluntarySwitches(ThisThread()) < 0) GTEST_SKIP() << "no per-thread switch counts on this system";
  std::promise<void> release;
  auto released = release.get_future().share();
  std::string got;
  // Sends nothing; reads until the client goes.
  Peer peer(WebSocketPeer(nullptr, [](websocket::stream<tcp::socket&>& ws) {
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
  }));
  DialResult d = NewWebSocketDialer()->DialContext(Background(), peer.URL(), {});
  ASSERT_FALSE(d.err) << d.err.Text();
  int type = 0;
  std::string data;

  // One idle second of a read, ended by its deadline.
  ASSERT_FALSE(d.conn->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(1)));
  const long me = ThisThread();
  const long before = VoluntarySwitches(me);
  int idles = 0;
  base::Error err = d.conn->ReadMessageIdle(type, data, [&] { ++idles; });
  const long idleRead = VoluntarySwitches(me) - before;
  EXPECT_THAT(err.Text(), HasSubstr("i/o timeout"));
  EXPECT_EQ(idles, 1);
  RecordProperty("idle_read_wakeups", static_cast<int>(idleRead));
  EXPECT_LT(idleRead, kIdleWakeUps) << "wake-ups of a reader idle for a second";

  // A read and a write larger than the socket buffers, while the peer reads nothing.
  Peer peer2(WebSocketPeer(nullptr, [&](websocket::stream<tcp::socket&>& ws) {
    released.wait();
    ws.read_message_max(0);
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    if (ec) return;
    got = std::to_string(b.size());
    ws.write(net::buffer(std::string("done")), ec);
    ws.read(b, ec);
  }));
  d = NewWebSocketDialer()->DialContext(Background(), peer2.URL(), {});
  ASSERT_FALSE(d.err) << d.err.Text();
  std::promise<long> readerId, writerId;
  auto reader = std::async(std::launch::async, [&] {
    readerId.set_value(ThisThread());
    int t;
    std::string m;
    base::Error e = d.conn->ReadMessage(t, m);
    return e ? e.Text() : m;
  });
  const std::string large(32 << 20, 'x');
  auto writer = std::async(std::launch::async, [&] {
    writerId.set_value(ThisThread());
    return d.conn->WriteMessage(BinaryMessage, large);
  });
  const long readerThread = readerId.get_future().get();
  const long writerThread = writerId.get_future().get();
  // Both wait once the socket's buffers are full: neither thread moves for a while.
  auto both = [&] { return VoluntarySwitches(readerThread) + VoluntarySwitches(writerThread); };
  for (long round = 0, last = -1, now = both(); round < 50 && now != last; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    last = now;
    now = both();
  }
  const long readerBefore = VoluntarySwitches(readerThread);
  const long writerBefore = VoluntarySwitches(writerThread);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long readerIdle = VoluntarySwitches(readerThread) - readerBefore;
  const long writerIdle = VoluntarySwitches(writerThread) - writerBefore;
  EXPECT_EQ(writer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  RecordProperty("idle_reader_beside_write_wakeups", static_cast<int>(readerIdle));
  RecordProperty("waiting_writer_wakeups", static_cast<int>(writerIdle));
  EXPECT_LT(readerIdle, kIdleWakeUps) << "wake-ups of a reader idle for a second beside a waiting write";
  EXPECT_LT(writerIdle, kIdleWakeUps) << "wake-ups of a write waiting a second for the peer";
  // The peer reads the message and answers it.
  release.set_value();
  const bool wrote = writer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const bool read = reader.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!wrote || !read) (void)d.conn->Close();
  ASSERT_TRUE(wrote && read);
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(reader.get(), "done");
  EXPECT_EQ(got, std::to_string(large.size()));
  EXPECT_FALSE(d.conn->Close());
}

// A reader that finds one message after another already buffered completes them on its own
// thread; a write started meanwhile from another thread still gets its turn and completes.
TEST(Dialer, AWriteCompletesWhileTheReaderTakesAFloodOfBufferedMessages) {
  std::atomic<bool> stop{false};
  std::string heard;
  Peer peer(WebSocketPeer(nullptr, [&](websocket::stream<tcp::socket&>& ws) {
    // Small binary messages as a server sends them, written in large pieces until the client's
    // message has come.
    std::string piece;
    while (piece.size() < (16 << 10)) piece += std::string("\x82\x01m", 3);
    std::thread flood([&] {
      beast::error_code e;
      while (!stop && !e) net::write(ws.next_layer(), net::buffer(piece), e);
    });
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    heard = beast::buffers_to_string(b.data());
    stop = true;
    flood.join();
    if (!ec) ws.write(net::buffer(std::string("end")), ec);
    while (!ec) ws.read(b, ec);
  }));
  DialResult d = NewWebSocketDialer()->DialContext(Background(), peer.URL(), {});
  ASSERT_FALSE(d.err) << d.err.Text();
  std::atomic<long> taken{0};
  auto reader = std::async(std::launch::async, [&] {
    int t = 0;
    std::string m;
    while (true) {
      if (base::Error e = d.conn->ReadMessage(t, m)) return e.Text();
      if (m != "m") return m;
      ++taken;
    }
  });
  for (int i = 0; i < 3000 && taken < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(taken, 1000);
  auto writer = std::async(std::launch::async, [&] { return d.conn->WriteMessage(BinaryMessage, "hello"); });
  const bool wrote = writer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool read = wrote && reader.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!wrote || !read) (void)d.conn->Close();
  ASSERT_TRUE(wrote) << "the write waited behind the flood";
  ASSERT_TRUE(read);
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(reader.get(), "end");
  EXPECT_EQ(heard, "hello");
  EXPECT_FALSE(d.conn->Close());
}

// On the way out of a test, early or not: closes the connection, so that a read waiting on it
// ends, and lets the peer go.
class LetGo {
 public:
  LetGo(ClientConn& conn, std::promise<void>& release) : conn_(conn), release_(release) {}
  ~LetGo() {
    (void)conn_.Close();
    Release();
  }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  ClientConn& conn_;
  std::promise<void>& release_;
  bool released_ = false;
};

// Queued messages are written in their order by the thread that waits for the network (the
// reader's), while the queueing thread goes on without waiting for the writes: with room in the
// queue it does not wait even while the peer reads nothing and the network takes no more. Every
// message queued is then counted as written.
TEST(Dialer, QueuedMessagesAreWrittenInOrderWithoutTheQueuerWaiting) {
  constexpr int kCount = 200;
  // As many as the queue has room for, each longer than the socket buffers take of a peer that
  // reads nothing.
  constexpr int kLarge = 8;
  const std::string large(4 << 20, 'x');
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::string> heard;
  Peer peer(WebSocketPeer(nullptr, [&](websocket::stream<tcp::socket&>& ws) {
    released.wait();
    ws.read_message_max(0);
    beast::flat_buffer b;
    beast::error_code ec;
    while (heard.size() < kCount && !ec) {
      ws.read(b, ec);
      if (!ec) heard.push_back(beast::buffers_to_string(b.data()));
      b.clear();
    }
    if (!ec) ws.write(net::buffer(std::string("end")), ec);
    while (!ec) ws.read(b, ec);
  }));
  DialResult d = NewWebSocketDialer()->DialContext(Background(), peer.URL(), {});
  ASSERT_FALSE(d.err) << d.err.Text();
  auto reader = std::async(std::launch::async, [&] {
    int t = 0;
    std::string m;
    base::Error e = d.conn->ReadMessage(t, m);
    return e ? e.Text() : m;
  });
  LetGo letGo(*d.conn, release);
  auto name = [&](int i) { return std::to_string(i) + (i < kLarge ? large : std::string("m")); };
  const base::Context limit =
      base::Context::WithTimeout(Background(), std::chrono::seconds(30), base::SystemClock());
  for (int i = 0; i < kLarge; ++i) {
    ASSERT_FALSE(d.conn->QueueMessage(limit, name(i))) << "message " << i << " waited for the network";
  }
  letGo.Release();
  for (int i = kLarge; i < kCount; ++i) ASSERT_FALSE(d.conn->QueueMessage(limit, name(i)));
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(reader.get(), "end");
  ASSERT_EQ(heard.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_TRUE(heard[i] == name(i)) << "message " << i << " out of its place";
  Unwritten left = d.conn->TakeUnwritten();
  EXPECT_EQ(left.written, static_cast<size_t>(kCount));
  EXPECT_TRUE(left.messages.empty());
  EXPECT_FALSE(left.err);
}

// A peer that reads nothing: the queue fills and the queueing thread waits until its context ends;
// a peer that goes away: a write fails and every later message is refused. Either way each message
// queued is counted as written or given back, in its order, the first with its write's error.
TEST(Dialer, MessagesNotWrittenAreGivenBackWithTheErrorOfTheWriteThatFailed) {
  struct Case {
    const char* name;
    bool peerLeaves;
  };
  for (const Case& c : {Case{"peer leaves", true}, Case{"peer reads nothing", false}}) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    auto released = release.get_future().share();
    Peer peer(WebSocketPeer(nullptr, [&](websocket::stream<tcp::socket&>& ws) {
      if (c.peerLeaves) {
        beast::error_code ignored;
        ws.next_layer().set_option(net::socket_base::linger(true, 0), ignored);
        ws.next_layer().close(ignored);
      }
      released.wait();
    }));
    DialResult d = NewWebSocketDialer()->DialContext(Background(), peer.URL(), {});
    ASSERT_FALSE(d.err) << d.err.Text();
    auto reader = std::async(std::launch::async, [&] {
      int t = 0;
      std::string m;
      return d.conn->ReadMessage(t, m);
    });
    LetGo letGo(*d.conn, release);
    const std::string large(1 << 20, 'x');
    int queued = 0;
    base::Error refused;
    for (; queued < 2000 && !refused; ++queued) {
      refused = d.conn->QueueMessage(
          base::Context::WithTimeout(Background(), std::chrono::milliseconds(300), base::SystemClock()),
          std::to_string(queued) + large);
    }
    ASSERT_TRUE(refused) << "every message was taken";
    Unwritten left = d.conn->TakeUnwritten();
    letGo.Release();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(reader.get());
    ASSERT_FALSE(left.messages.empty());
    EXPECT_EQ(left.written + left.messages.size(), static_cast<size_t>(queued));
    for (size_t i = 0; i < left.messages.size(); ++i) {
      EXPECT_EQ(left.messages[i], std::to_string(left.written + i) + large);
    }
    // The failed write's error; or, where the system took more than the queue's room before it
    // told of the reset (Wine), that of the write the close ended.
    EXPECT_THAT(left.err.Text(), HasSubstr("write tcp 127.0.0.1:"));
  }
}

// A dial that waits (for the handshake's answer, for a name lookup that hangs) ends as soon as its
// context is cancelled from another thread, with the context's error; meanwhile it does not wake
// to look at the context.
TEST(Dialer, ADialEndsWhenItsContextIsCancelled) {
  std::promise<void> release;
  auto released = release.get_future().share();
  struct Case {
    const char* name;
    bool hangingLookup;  // else the handshake is never answered
  } cases[] = {{"unanswered handshake", false}, {"hanging name lookup", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> waiting;
    auto isWaiting = waiting.get_future();
    // Reads the request, then nothing but the client's going.
    std::optional<Peer> mute;
    if (!c.hangingLookup) {
      mute.emplace([&](tcp::socket& s) {
        beast::flat_buffer buf;
        http::request<http::empty_body> req;
        beast::error_code ec;
        http::read(s, buf, req, ec);
        waiting.set_value();
        char byte;
        while (!ec) s.read_some(net::buffer(&byte, 1), ec);
      });
    }
    NameLookup hanging = [&, released](const std::string&, const std::string&) -> base::Result<std::vector<std::string>> {
      waiting.set_value();
      released.wait();
      return std::vector<std::string>{"127.0.0.1"};
    };
    auto ctx = base::Context::WithCancel(Background());
    const long dialing = ThisThread();
    long wakeUps = -1;  // of the dialing thread while it waits
    std::atomic<std::chrono::steady_clock::time_point> cancelledAt{};
    std::thread canceller([&] {
      // The dial is waiting; a second later it is cancelled.
      if (isWaiting.wait_for(std::chrono::seconds(30)) != std::future_status::ready) ADD_FAILURE() << "the dial never waited";
      const long before = VoluntarySwitches(dialing);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (before >= 0) wakeUps = VoluntarySwitches(dialing) - before;
      cancelledAt = std::chrono::steady_clock::now();
      ctx.Cancel();
    });
    DialResult d = c.hangingLookup
                       ? NewWebSocketDialer(kHandshakeTimeout, hanging)->DialContext(ctx, "ws://tarnway.prod.corvel.localhost/x", {})
                       : NewWebSocketDialer()->DialContext(ctx, mute->URL(), {});
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_TRUE(base::Is(d.err, base::kErrCanceled)) << d.err.Text();
    EXPECT_EQ(d.err.Text(), "context canceled");
    EXPECT_FALSE(d.conn);
    EXPECT_FALSE(d.resp);
    EXPECT_LT(ended - cancelledAt.load(), std::chrono::seconds(5));
    RecordProperty(c.hangingLookup ? "lookup_dial_wakeups" : "handshake_dial_wakeups", static_cast<int>(wakeUps));
    if (wakeUps >= 0) {
      EXPECT_LT(wakeUps, kIdleWakeUps) << "wake-ups of a dial waiting a second";
    }
  }
  release.set_value();
}

// A response counts only once its status line was read: a handshake that timed out before any
// answer, or whose answer never came whole, has none (Beast's unread response says 200); a refusal
// with a body too large for Beast still tells its status, so that a 401 leads to a new token.
TEST(Dialer, KeepsAResponseOnlyWhenItsStatusLineWasRead) {
  struct Case {
    const char* name;
    std::string answer;  // written after the request was read; then the peer waits
    int status;          // 0: no response
  } cases[] = {
      {"no answer", "", 0},
      {"half a status line", "HTTP/1.1 40", 0},
      {"a header cut short", "HTTP/1.1 401 Unauthorized\r\nContent-Len", 0},
      {"a refusal with a large body", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 20000000\r\n\r\n" +
                                          std::string(64 << 10, 'x'), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&](tcp::socket& s) {
      beast::flat_buffer buf;
      http::request<http::empty_body> req;
      beast::error_code ec;
      http::read(s, buf, req, ec);
      if (!c.answer.empty()) net::write(s, net::buffer(c.answer), ec);
      // A large body keeps coming; the rest of it never does.
      if (c.status == 401) {
        std::string more(1 << 20, 'y');
        for (int i = 0; i < 16 && !ec; ++i) net::write(s, net::buffer(more), ec);
      }
      // Until the client goes.
      char byte;
      while (!ec) s.read_some(net::buffer(&byte, 1), ec);
    });
    DialResult d = NewWebSocketDialer(std::chrono::milliseconds(1500))->DialContext(Background(), peer.URL(), {});
    EXPECT_TRUE(d.err);
    EXPECT_FALSE(d.conn);
    if (c.status == 0) {
      EXPECT_FALSE(d.resp) << d.resp->Status();
    } else {
      ASSERT_TRUE(d.resp) << d.err.Text();
      EXPECT_EQ(d.resp->Status(), "401 Unauthorized") << d.err.Text();
    }
  }
}

// The name lookup counts against the handshake's limit and ends with the context, even when the
// resolver itself never returns.
TEST(Dialer, ANameLookupThatHangsEndsWithTheLimitOrTheContext) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> lookups{0};
  NameLookup hanging = [&, released](const std::string&, const std::string&) -> base::Result<std::vector<std::string>> {
    ++lookups;
    released.wait();
    return std::vector<std::string>{"127.0.0.1"};
  };
  auto begun = std::chrono::steady_clock::now();
  DialResult d = NewWebSocketDialer(std::chrono::milliseconds(200), hanging)
                     ->DialContext(Background(), "ws://tarnway.prod.corvel.localhost/x", {});
  EXPECT_THAT(d.err.Text(), HasSubstr("i/o timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));

  auto ctx = base::Context::WithTimeout(Background(), std::chrono::milliseconds(200), base::SystemClock());
  d = NewWebSocketDialer(std::chrono::seconds(45), hanging)->DialContext(ctx, "ws://tarnway.prod.corvel.localhost/x", {});
  EXPECT_TRUE(base::Is(d.err, ctx.Err())) << d.err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
  EXPECT_EQ(lookups, 2);
  release.set_value();

  // The addresses a lookup gives are the ones dialled.
  Peer peer(WebSocketPeer(nullptr, [](websocket::stream<tcp::socket&>&) {}));
  std::string port = peer.URL().substr(std::string("ws://127.0.0.1:").size());
  port.resize(port.find('/'));
  NameLookup local = [](const std::string& host, const std::string&) -> base::Result<std::vector<std::string>> {
    if (host != "tarnway.prod.corvel.localhost") return base::Error::New("no such host");
    return std::vector<std::string>{"127.0.0.1"};
  };
  d = NewWebSocketDialer(kHandshakeTimeout, local)->DialContext(Background(), "ws://tarnway.prod.corvel.localhost:" + port + "/p", {});
  EXPECT_FALSE(d.err) << d.err.Text();
}

TEST(Dialer, RefusesWhatIsNotAWebSocketAddress) {
  for (const char* url : {"http://127.0.0.1/x", "tarnway.corvel.localhost/x", "wss://"}) {
    DialResult d = NewWebSocketDialer()->DialContext(Background(), url, {});
    EXPECT_EQ(d.err.Text(), "malformed ws or wss URL") << url;
  }
}

TEST(Proxy, TheEnvironmentNamesTheProxyOfEachScheme) {
  std::map<std::string, std::string> env;
  auto getenv = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  env = {{"HTTPS_PROXY", "http://proxy:3128"}, {"HTTP_PROXY", "http://plain:8080"}};
  EXPECT_EQ(ProxyForURL("wss://tarnway.corvel.localhost/x", getenv), "http://proxy:3128");
  EXPECT_EQ(ProxyForURL("ws://tarnway.corvel.localhost/x", getenv), "http://plain:8080");
  env = {{"https_proxy", "http://lower:3128"}};
  EXPECT_EQ(ProxyForURL("wss://tarnway.corvel.localhost/x", getenv), "http://lower:3128");
  EXPECT_EQ(ProxyForURL("ws://tarnway.corvel.localhost/x", getenv), "");
  env = {{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", "other.example, .corvel.localhost"}};
  EXPECT_EQ(ProxyForURL("wss://tarnway.corvel.localhost/x", getenv), "");
  EXPECT_EQ(ProxyForURL("wss://tarnway.example/x", getenv), "http://proxy:3128");
}

TEST(Proxy, NoProxyEntries) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool direct;
  };
  const Case cases[] = {
      {"*", "any.host", "443", true},
      {"corvel.localhost", "corvel.localhost", "443", true},
      {"corvel.localhost", "tarnway.prod.corvel.localhost", "443", true},
      {".corvel.localhost", "tarnway.prod.corvel.localhost", "443", true},
      {"*.corvel.localhost", "tarnway.prod.corvel.localhost", "443", true},
      {"corvel.localhost", "notcorvel.localhost", "443", false},
      {"a.example,  corvel.localhost ", "x.corvel.localhost", "443", true},
      {"corvel.localhost:8443", "x.corvel.localhost", "443", false},
      {"corvel.localhost:8443", "x.corvel.localhost", "8443", true},
      {"[::1]:443", "::1", "443", true},
      {"", "x.corvel.localhost", "443", false},
      {"TARNWAY.Corvel.localhost", "tarnway.corvel.localhost", "443", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.direct) << c.list << " " << c.host;
}

}  // namespace
}  // namespace shell::wshandler
