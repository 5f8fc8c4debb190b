#include "cmd/shell/wshandler/dialer.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "cmd/shell/wshandler/trust.h"
#include "cmd/shell/wshandler/url.h"
#include "internal/webclient/webclient.h"
#include "libs/base/thread.h"
#include "libs/base/waiter.h"

namespace shell::wshandler {

const base::Error ErrBadHandshake = base::Error::New("websocket: bad handshake");

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

const base::Error errIOTimeout = base::Error::New("i/o timeout");

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The io_context of one connection and the thread that runs it. Every operation on the
// connection's streams runs on that thread, so the reader, the writer and Close never touch the
// streams at the same time.
class IoRunner {
 public:
  IoRunner() : work_(net::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~IoRunner() { Stop(); }
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  net::io_context& ioc() { return ioc_; }

  void Stop() {
    std::call_once(stopped_, [this] {
      work_.reset();
      ioc_.stop();
      if (thread_.joinable()) thread_.join();
    });
  }

  // From now on the io_context has no thread of its own: its handlers run on the threads that wait
  // for them (Run, and Await without a context), one thread at a time, so that a reader whose data
  // has come runs its own completion instead of waiting for another thread to wake it.
  void DriveFromCallers() {
    Stop();
    ioc_.restart();
    driven_work_.emplace(net::make_work_guard(ioc_));
    driven_ = true;
  }

  // Runs fn on the io thread and waits for it.
  template <class F>
  void Run(F&& fn) {
    if (driven_) {
      std::atomic<bool> ran{false};
      Drive(
          [&] {
            fn();
            ran.store(true, std::memory_order_release);
          },
          [&] { return ran.load(std::memory_order_acquire); }, [] {});
      return;
    }
    std::promise<void> done;
    net::post(ioc_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Starts an asynchronous operation on the io thread (start gets the completion handler) and
  // waits for it to complete or for `until` to end, whichever comes first. When `until` ends first,
  // `*ended` is set and cancel runs on the io thread, which makes the operation complete early.
  template <class Start, class Cancel>
  error_code Await(Start&& start, const base::Context& until, Cancel&& cancel, bool* ended) {
    enum : int { kCompleted, kEnded };
    auto waiter = std::make_shared<base::detail::Waiter>();
    auto done = std::make_shared<std::promise<error_code>>();
    std::future<error_code> f = done->get_future();
    net::post(ioc_, [&start, waiter, done] {
      start([waiter, done](error_code ec, auto&&...) {
        done->set_value(ec);
        waiter->Claim(kCompleted);
      });
    });
    until.Register(waiter.get(), kEnded);
    *ended = waiter->Wait() == kEnded;
    until.Unregister(waiter.get());
    // cancel refers to the caller's frame: it has run once Run returns.
    if (*ended) Run([&cancel] { cancel(); });
    return f.get();
  }

  template <class Start>
  error_code Await(Start&& start) {
    if (driven_) return AwaitHere(start, [] {});
    auto done = std::make_shared<std::promise<error_code>>();
    std::future<error_code> f = done->get_future();
    net::post(ioc_, [&start, done] { start([done](error_code ec, auto&&...) { done->set_value(ec); }); });
    return f.get();
  }

  // Driven mode: starts an asynchronous operation (start gets the completion handler) and runs the
  // connection's handlers on this thread until it completes. `beforeWait` runs once, the handlers
  // left to other threads meanwhile, when no handler is ready and the operation waits for the
  // network.
  template <class Start, class BeforeWait>
  error_code AwaitHere(Start&& start, BeforeWait&& beforeWait) {
    std::atomic<bool> completed{false};
    error_code result;
    auto begin = [&] {
      start([&](error_code ec, auto&&...) {
        result = ec;
        completed.store(true, std::memory_order_release);
      });
    };
    Drive(begin, [&] { return completed.load(std::memory_order_acquire); }, beforeWait);
    return result;
  }

 private:
  // Runs `first` as a handler of the connection (here when no other thread runs handlers, else
  // posted to the one that does), then runs handlers on this thread until done() holds, or waits
  // while another thread does. Ready handlers run first; `beforeWait` runs once before this thread
  // would wait for the network, with the driver's role given up while it runs.
  //
  // The driver blocks in the io_context until a handler runs: data, a timer, or a handler that
  // another thread posted. A thread that waits while another drives sleeps on driveCv_ until the
  // driver gives its role up, which it does after every handler it runs (any of them may be the
  // one that completes the waiter's operation) and before it runs beforeWait.
  template <class First, class Done, class BeforeWait>
  void Drive(First&& first, Done done, BeforeWait&& beforeWait) {
    bool started = false;
    bool warned = false;
    std::unique_lock lock(driveMu_);
    while (!started || !done()) {
      if (driving_) {
        if (!started) {
          started = true;
          net::post(ioc_, [&first] { first(); });
        }
        driveCv_.wait(lock);
        continue;
      }
      driving_ = true;
      lock.unlock();
      bool idle = false;
      if (!started) {
        started = true;
        first();
      } else if (ioc_.poll_one() == 0 && !done()) {
        if (warned) {
          ioc_.run_one();
        } else {
          idle = true;
        }
      }
      lock.lock();
      driving_ = false;
      driveCv_.notify_all();
      if (idle) {
        warned = true;
        lock.unlock();
        beforeWait();
        lock.lock();
      }
    }
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::once_flag stopped_;
  std::thread thread_;
  bool driven_ = false;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> driven_work_;
  std::mutex driveMu_;
  std::condition_variable driveCv_;
  bool driving_ = false;
};

template <class Stream>
tcp::socket& Socket(Stream& ws) {
  return beast::get_lowest_layer(ws).socket();
}

base::Error IoError(const std::string& op, const error_code& ec) { return base::Errorf("{}: {}", op, ec.message()); }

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
    next_.async_read_some(buffers, [this, buffers, h = std::forward<Handler>(handler)](error_code ec, std::size_t n) mutable {
      if (capture != nullptr && capture->size() < kMaxCaptured && n > 0) {
        std::size_t take = std::min(n, kMaxCaptured - capture->size());
        std::size_t at = capture->size();
        capture->resize(at + take);
        net::buffer_copy(net::buffer(capture->data() + at, take), buffers, take);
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
void teardown(beast::role_type role, Tap<Next>& s, error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Tap<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// The response header in the bytes the server sent, when the whole header is there.
std::unique_ptr<HandshakeResponse> ParseCapturedResponse(const std::string& captured) {
  auto end = captured.find("\r\n\r\n");
  if (end == std::string::npos) return nullptr;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  error_code ec;
  parser.put(net::buffer(captured.data(), end + 4), ec);
  if (!parser.is_header_done()) return nullptr;
  const auto& res = parser.get();
  auto resp = std::make_unique<HandshakeResponse>();
  resp->StatusCode = static_cast<int>(res.result_int());
  resp->Reason = std::string(res.reason());
  for (const auto& f : res) resp->Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return resp;
}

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

struct Target {
  URL url;
  std::string host;  // for SNI and the certificate check
  std::string port;
  std::string resource;
};

// The proxy's "host:port" (http only) and its Proxy-Authorization value.
struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;
};

std::optional<Proxy> ParseProxy(const std::string& text, base::Error& err);

// The system's resolver: every address it gives for the name.
base::Result<std::vector<std::string>> SystemLookup(const std::string& host, const std::string& port) {
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) return base::Errorf("lookup {}: {}", host, ec.message());
  std::vector<std::string> out;
  for (const auto& e : results) out.push_back(e.endpoint().address().to_string());
  return out;
}

// A name lookup cannot be interrupted, so it runs on a thread of its own that a dial ending first
// (its context or its time limit) leaves behind to finish alone. So that lookups that hang do not
// pile up, only this many may be running at once.
constexpr int kMaxLookups = 8;
std::atomic<int> lookupsRunning{0};

base::Result<std::vector<tcp::endpoint>> LookupHost(const NameLookup& lookup, const std::string& host,
                                                    const std::string& port, const base::Context& until, bool* ended) {
  enum : int { kCompleted, kEnded };
  // Shared with the lookup's thread, which may outlive this call.
  struct State {
    base::detail::Waiter waiter;
    base::Result<std::vector<std::string>> result = base::Error::New("lookup did not end");
  };
  unsigned short portNumber = 0;
  try {
    int n = std::stoi(port);
    if (n < 0 || n > 65535) throw std::out_of_range(port);
    portNumber = static_cast<unsigned short>(n);
  } catch (const std::exception&) {
    return base::Errorf("invalid port {}", port);
  }
  if (lookupsRunning.fetch_add(1) >= kMaxLookups) {
    lookupsRunning.fetch_sub(1);
    return base::Errorf("lookup {}: too many name lookups in progress", host);
  }
  auto st = std::make_shared<State>();
  try {
    base::StartDetached([st, lookup, host, port] {
      auto result = lookup(host, port);
      st->waiter.Claim(kCompleted, [&] { st->result = std::move(result); });
      lookupsRunning.fetch_sub(1);
    });
  } catch (const std::system_error& e) {
    lookupsRunning.fetch_sub(1);
    return base::Errorf("lookup {}: {}", host, e.what());
  }
  until.Register(&st->waiter, kEnded);
  *ended = st->waiter.Wait() == kEnded;
  until.Unregister(&st->waiter);
  if (*ended) return until.Err();
  if (!st->result) return st->result.error();
  std::vector<tcp::endpoint> out;
  for (const std::string& a : *st->result) {
    error_code ec;
    auto address = net::ip::make_address(a, ec);
    if (!ec) out.emplace_back(address, portNumber);
  }
  if (out.empty()) return base::Errorf("lookup {}: no such host", host);
  return out;
}

class Dialer final : public WebSocketDialer {
 public:
  Dialer(base::Duration timeout, NameLookup lookup) : timeout_(timeout), lookup_(std::move(lookup)) {
    if (!lookup_) lookup_ = SystemLookup;
  }

  DialResult DialContext(const base::Context& ctx, const std::string& url, const HeaderSet& header) override {
    DialResult r;
    auto u = ParseURL(url);
    if (!u || (u->Scheme != "ws" && u->Scheme != "wss")) {
      r.err = base::Errorf("malformed ws or wss URL");
      return r;
    }
    Target t;
    t.url = *u;
    t.host = u->Hostname();
    t.port = !u->Port.empty() ? u->Port : (u->Scheme == "wss" ? "443" : "80");
    t.resource = (u->Path.empty() ? "/" : u->Path) + (u->RawQuery.empty() ? "" : "?" + u->RawQuery);
    std::optional<Proxy> proxy;
    if (std::string p = ProxyForURL(url); !p.empty()) {
      proxy = ParseProxy(p, r.err);
      if (r.err) return r;
    }
    // The dial's limit, counted on the monotonic clock: a context that ends with the caller's or
    // at the limit, whichever comes first.
    const base::Context bound = timeout_ > base::Duration::zero() ? base::Context::WithTimeout(ctx, timeout_) : ctx;
    if (u->Scheme == "wss") {
      return Dial<websocket::stream<Tap<beast::ssl_stream<beast::tcp_stream>>>>(ctx, bound, t, proxy, header);
    }
    return Dial<websocket::stream<Tap<beast::tcp_stream>>>(ctx, bound, t, proxy, header);
  }

 private:
  template <class WsStream>
  DialResult Dial(const base::Context& ctx, const base::Context& bound, const Target& t, const std::optional<Proxy>& proxy,
                  const HeaderSet& header) {
    constexpr bool kTLS = !std::is_same_v<WsStream, websocket::stream<Tap<beast::tcp_stream>>>;
    DialResult r;
    auto io = std::make_unique<IoRunner>();
    std::unique_ptr<ssl::context> tls;
    std::unique_ptr<WsStream> ws;
    if constexpr (kTLS) {
      tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      LoadTrustStore(tls->native_handle());
      tls->set_verify_mode(ssl::verify_peer);
      ws = std::make_unique<WsStream>(io->ioc(), *tls);
    } else {
      ws = std::make_unique<WsStream>(io->ioc());
    }
    // Nothing of this dial may run on the io thread once it is left behind.
    struct StopOnExit {
      IoRunner* io;
      ~StopOnExit() {
        if (io) io->Stop();
      }
    } stopOnExit{io.get()};
    auto cancel = [&] {
      error_code ignored;
      Socket(*ws).close(ignored);
    };
    base::Error why;
    auto fail = [&](const std::string& op, const error_code& ec) {
      r.err = why ? (base::Is(why, errIOTimeout) ? base::Errorf("{}: {}", op, why) : why) : IoError(op, ec);
      io->Run([&] { cancel(); });
      return std::move(r);
    };
    // Why the dial stopped waiting when `bound` ended: the caller's context, or else the limit.
    auto ended = [&] { why = ctx.Done() ? ctx.Err() : errIOTimeout; };
    // One step of the dial on the io thread, ended early by `bound`.
    auto await = [&](auto start) {
      bool cut = false;
      error_code e = io->Await(start, bound, cancel, &cut);
      if (cut) ended();
      return e;
    };

    // Resolve and connect: every address the resolver gives is tried.
    const std::string& host = proxy ? proxy->host : t.host;
    const std::string& port = proxy ? proxy->port : t.port;
    std::string dialed = host + ":" + port;
    bool cut = false;
    auto found = LookupHost(lookup_, host, port, bound, &cut);
    if (cut) {
      ended();
      return fail("dial tcp " + dialed, {});
    }
    if (!found) {
      r.err = base::Errorf("dial tcp {}: {}", dialed, found.error());
      return r;
    }
    std::vector<tcp::endpoint> results = std::move(*found);
    error_code ec = await([&](auto handler) { beast::get_lowest_layer(*ws).async_connect(results, std::move(handler)); });
    if (ec || why) return fail("dial tcp " + dialed, ec);
    std::string remote;
    io->Run([&] {
      error_code e;
      auto ep = Socket(*ws).remote_endpoint(e);
      remote = e ? dialed : ep.address().to_string() + ":" + std::to_string(ep.port());
      Socket(*ws).set_option(tcp::no_delay(true), e);
    });

    // The tunnel through the proxy.
    if (proxy) {
      http::request<http::empty_body> req{http::verb::connect, t.host + ":" + t.port, 11};
      req.set(http::field::host, t.host + ":" + t.port);
      if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
      ec = await([&](auto handler) { http::async_write(beast::get_lowest_layer(*ws), req, std::move(handler)); });
      if (ec || why) return fail("proxyconnect tcp", ec);
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> parser;
      parser.skip(true);
      ec = await([&](auto handler) { http::async_read(beast::get_lowest_layer(*ws), buf, parser, std::move(handler)); });
      if (ec || why) return fail("proxyconnect tcp", ec);
      auto& res = parser.get();
      if (res.result_int() != 200) {
        r.err = base::Errorf("proxyconnect tcp: {} {}", res.result_int(), std::string(res.reason()));
        io->Run([&] { cancel(); });
        return r;
      }
    }

    // TLS: the server's name is sent and checked by hand; Beast does neither by itself.
    if constexpr (kTLS) {
      SSL* ssl = ws->next_layer().next_layer().native_handle();
      error_code addrErr;
      net::ip::make_address(t.host, addrErr);
      bool isAddress = !addrErr;
      if (!isAddress) SSL_set_tlsext_host_name(ssl, t.host.c_str());
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) != 1
                    : X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size()) != 1) {
        r.err = base::Errorf("tls: cannot check the name {}", t.host);
        io->Run([&] { cancel(); });
        return r;
      }
      ec = await(
          [&](auto handler) { ws->next_layer().next_layer().async_handshake(ssl::stream_base::client, std::move(handler)); });
      if (ec || why) return fail("tls", ec);
    }

    // The opening handshake. The response counts only once its status line was read: Beast's
    // response says 200 until then, so it starts with no status at all.
    websocket::response_type res;
    res.result(0u);
    std::string captured;
    io->Run([&] {
      ws->next_layer().capture = &captured;
      ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
      ws->set_option(websocket::stream_base::decorator([header](websocket::request_type& req) {
        req.erase(http::field::user_agent);
        for (const auto& [name, value] : header) req.insert(name, value);
      }));
      websocket::permessage_deflate pmd;
      pmd.client_enable = false;
      pmd.server_enable = false;
      ws->set_option(pmd);
      ws->read_message_max(kMaxMessageSize);
      ws->auto_fragment(false);
      ws->binary(true);
    });
    std::string hostHeader = t.url.HostPort();
    ec = await([&](auto handler) { ws->async_handshake(res, hostHeader, t.resource, std::move(handler)); });
    io->Run([&] { ws->next_layer().capture = nullptr; });
    if (res.result_int() != 0) {
      r.resp = std::make_unique<HandshakeResponse>();
      r.resp->StatusCode = static_cast<int>(res.result_int());
      r.resp->Reason = std::string(res.reason());
      for (const auto& f : res) r.resp->Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
    } else if (ec || why) {
      // Beast gave the response up after its header had come (a body too large for it, or cut off):
      // the header still says what the server answered.
      r.resp = ParseCapturedResponse(captured);
      if (r.resp && r.resp->StatusCode != 101 && !why) {
        r.err = ErrBadHandshake;
        io->Run([&] { cancel(); });
        return r;
      }
    }
    if (!why && (ec == websocket::error::upgrade_declined || (r.resp && r.resp->StatusCode != 101))) {
      r.err = ErrBadHandshake;
      io->Run([&] { cancel(); });
      return r;
    }
    if (ec || why) return fail("websocket handshake", ec);
    stopOnExit.io = nullptr;
    r.conn = std::make_unique<BeastConn<WsStream>>(std::move(io), std::move(tls), std::move(ws), remote);
    return r;
  }

  base::Duration timeout_;
  NameLookup lookup_;
};

std::string Base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Proxy> ParseProxy(const std::string& text, base::Error& err) {
  std::string full = text.find("://") == std::string::npos ? "http://" + text : text;
  auto u = ParseURL(full);
  if (!u || u->Scheme != "http") {
    err = base::Errorf("proxy: unsupported proxy address {}", text);
    return std::nullopt;
  }
  Proxy p;
  p.host = u->Hostname();
  p.port = u->Port.empty() ? "80" : u->Port;
  auto sep = full.find("://") + 3;
  auto end = full.find_first_of("/?#", sep);
  std::string auth = full.substr(sep, end == std::string::npos ? std::string::npos : end - sep);
  if (auto at = auth.rfind('@'); at != std::string::npos) p.authorization = "Basic " + Base64(auth.substr(0, at));
  return p;
}

}  // namespace

std::string HandshakeResponse::Get(const std::string& name) const {
  std::string want = Lower(name);
  for (const auto& [n, v] : Header) {
    if (Lower(n) == want) return v;
  }
  return "";
}

std::string HandshakeResponse::Status() const { return std::to_string(StatusCode) + " " + Reason; }

std::shared_ptr<WebSocketDialer> NewWebSocketDialer(base::Duration handshakeTimeout, NameLookup lookup) {
  return std::make_shared<Dialer>(handshakeTimeout, std::move(lookup));
}

bool NoProxyMatches(const std::string& noProxy, const std::string& host, const std::string& port) {
  std::string h = Lower(host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string entry = noProxy.substr(start, end - start);
    start = end + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    entry = Lower(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entryPort;
    if (entry[0] == '[') {
      auto close = entry.find(']');
      if (close != std::string::npos) {
        if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
        entry = entry.substr(1, close - 1);
      }
    } else if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entryPort = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (entry[0] == '.') entry.erase(0, 1);
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 2);
    if (h == entry) return true;
    if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
        h[h.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string ProxyForURL(const std::string& url, const std::function<const char*(const char*)>& getenv) {
  auto u = ParseURL(url);
  if (!u) return "";
  std::string httpScheme = u->Scheme == "wss" ? "https" : u->Scheme == "ws" ? "http" : u->Scheme;
  std::string asHTTP = httpScheme + url.substr(url.find("://"));
  agent::webclient::ProxySettings s = agent::webclient::ProxyFromEnvironment(asHTTP, getenv);
  if (s.proxy.empty()) return "";
  std::string port = !u->Port.empty() ? u->Port : (u->Scheme == "wss" ? "443" : "80");
  if (NoProxyMatches(s.no_proxy, u->Hostname(), port)) return "";
  return s.proxy;
}

}  // namespace shell::wshandler
