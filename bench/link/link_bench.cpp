// Frames per second and latency of the cloud link's receive path: a local WebSocket peer sends N
// frames as fast as it can; they travel through the link's client and reader to rxChan, where one
// receiver takes them (the request router's place). The baseline is a bare Beast client reading the
// same stream from the same peer in the same run. Every frame carries its send time.
//
//   build/bench/link/link_bench [frames of the small size]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "cmd/shell/wshandler/wshandler.h"
#include "libs/wirekit/fx/app.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

int64_t Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// An identity with a token that never needs refreshing.
class BenchTarnway final : public shell::kestle::Tarnway {
 public:
  BenchTarnway() { jwt->Set("bench-token"); }
  base::Error Authenticate(const base::Context&, bool) override { return {}; }
  shell::kestle::EndUser EndUser() const override { return {"agent", "secret"}; }
  std::pair<std::string, base::Error> EndUserSecret() const override { return {"secret", {}}; }
  std::string GetCorvelHostWithCluster(const std::string& host) const override { return host; }
  std::string GetCorvelURLWithCluster(const std::string& url) const override { return url; }
  std::shared_ptr<shell::kestle::JWT> JWT() const override { return jwt; }
  shell::kestle::Tenant Tenant() const override { return {"tenant", ""}; }
  std::shared_ptr<shell::kestle::JWT> jwt = std::make_shared<shell::kestle::JWT>();
};

// Accepts one WebSocket connection and sends `count` frames of `size` bytes, each starting with its
// send time; then drains what the client sends until it goes.
class Peer {
 public:
  Peer(int count, size_t size) : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, count, size] {
      tcp::socket s(ioc_);
      beast::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.accept(ec);
      if (ec) return;
      ws.binary(true);
      ws.auto_fragment(false);
      std::string frame(size, 'x');
      for (int i = 0; i < count && !ec; ++i) {
        int64_t t = Now();
        std::memcpy(frame.data(), &t, sizeof t);
        ws.write(net::buffer(frame), ec);
      }
      beast::flat_buffer b;
      while (!ec) {
        ws.read(b, ec);
        b.clear();
      }
    });
  }
  ~Peer() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct Result {
  int received = 0;
  double seconds = 0;
  std::vector<int64_t> latencies;
  double fps() const { return seconds > 0 ? received / seconds : 0; }
  double p50us() {
    if (latencies.empty()) return 0;
    std::sort(latencies.begin(), latencies.end());
    return latencies[latencies.size() / 2] / 1e3;
  }
  double p99us() {
    if (latencies.empty()) return 0;
    std::sort(latencies.begin(), latencies.end());
    return latencies[latencies.size() * 99 / 100] / 1e3;
  }
};

void Take(Result& r, const std::string& frame, int64_t& first) {
  int64_t now = Now();
  if (r.received == 0) first = now;
  int64_t sent;
  std::memcpy(&sent, frame.data(), sizeof sent);
  r.latencies.push_back(now - sent);
  ++r.received;
  r.seconds = (now - first) / 1e9;
}

Result Bare(int count, size_t size) {
  Peer peer(count, size);
  net::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(peer.port())});
  ws.read_message_max(shell::wshandler::kMaxMessageSize);
  ws.handshake("127.0.0.1", "/");
  Result r;
  int64_t first = 0;
  beast::flat_buffer b;
  for (int i = 0; i < count; ++i) {
    ws.read(b);
    Take(r, beast::buffers_to_string(b.data()), first);
    b.clear();
  }
  beast::get_lowest_layer(ws).close();
  return r;
}

Result Link(int count, size_t size) {
  Peer peer(count, size);
  shell::wshandler::Config cfg;
  cfg.Enabled = true;
  cfg.Scheme = "ws";
  cfg.IngressURL = fmt::format("127.0.0.1:{}", peer.port());
  cfg.ControlPath = "/c";
  cfg.ReadTimeout = std::chrono::seconds(100);
  cfg.Connection = {std::chrono::seconds(2), 10, "X-Corvel-Authentication-Context"};
  cfg.Heartbeat = {std::chrono::seconds(20), 3};
  cfg.EarlyStopThreshold = std::chrono::seconds(60);
  cfg.EarlyStopMaxDelay = std::chrono::seconds(60);
  agent::fxlog::Logger quiet;
  wirekit::fx::App app;
  auto ws = shell::wshandler::Module(app, {}, quiet, cfg, std::make_shared<BenchTarnway>());
  Result r;
  if (!ws || app.Start(base::Context::Background())) return r;
  base::Channel<shell::wshandler::Frame> rx = (*ws)->Read();
  // The receiver ends once frames stop coming: the rest was dropped while it was busy.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> taken{0};
  std::thread idle([&] {
    int last = -1;
    while (!ctx.WaitFor(std::chrono::seconds(1))) {
      int now = taken.load();
      if (now == last) ctx.Cancel();
      last = now;
    }
  });
  int64_t first = 0;
  while (r.received < count) {
    auto frame = rx.Recv(ctx);
    if (!frame) break;
    Take(r, *frame, first);
    taken = r.received;
  }
  ctx.Cancel();
  idle.join();
  (void)app.Stop(base::Context::Background());
  return r;
}

void Report(const char* what, int count, size_t size) {
  Result bare = Bare(count, size);
  Result link = Link(count, size);
  fmt::print("{:<10} link: {:>9.0f} frames/s, p50 {:>8.1f} us, p99 {:>8.1f} us, {} of {} taken\n", what, link.fps(),
             link.p50us(), link.p99us(), link.received, count);
  fmt::print("{:<10} bare: {:>9.0f} frames/s, p50 {:>8.1f} us, p99 {:>8.1f} us\n", what, bare.fps(), bare.p50us(),
             bare.p99us());
  fmt::print("{:<10} ratio link/bare frames/s {:.2f}\n", what, bare.fps() > 0 ? link.fps() / bare.fps() : 0);
}

}  // namespace

int main(int argc, char** argv) {
  int small = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  Report("32 B", small, 32);
  Report("64 KiB", std::max(1, small / 10), 64 * 1024);
  return 0;
}
