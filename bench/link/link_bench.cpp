// Frames per second and latency of the cloud link's receive path: a local WebSocket peer sends N
// frames (real frames of the codec, one record each) as fast as it can; they travel through the
// link's client and reader, which decodes each once, to rxChan, where one receiver takes them (the
// request router's place). The baselines are a bare Beast client reading the same stream from the
// same peer in the same run, without and with decoding each frame once. Every frame carries its
// number; the peer notes each send time. Last, the burst figure: N frames of JSON requests sent
// back to back through the link and the real request router to an internal queue, and the
// fraction of them that reached it. Each reader runs `rounds` times, the three in turn; the best
// round of each counts.
//
//   build/bench/link/link_bench [frames of the small size] [rounds]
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

#include "cmd/shell/requesthandler/requesthandler.h"
#include "cmd/shell/wshandler/wshandler.h"
#include "internal/websocket/wsproto/wsproto.h"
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

namespace wsproto = agent::websocket::wsproto;

// The frame numbered i: a control pong (the size of a ping) or a JSON request whose body of
// printable noise makes the frame about `size` bytes on the wire.
std::string FrameOf(int i, size_t size, const std::string& noise) {
  agent::v2::RoutedAgentMsg m;
  if (size <= 64) {
    m.mutable_agent()->mutable_control()->mutable_pong()->set_sequence(i);
  } else {
    m.mutable_routing()->set_request_id(std::to_string(i));
    m.mutable_agent()->mutable_json()->mutable_request()->set_body(noise);
  }
  static auto encoder = wsproto::NewEncoder();
  return *encoder->EncodeRoutedAgentFrame(std::span<const agent::v2::RoutedAgentMsg>(&m, 1));
}

std::string Noise(size_t size) {
  std::string s(size, ' ');
  uint64_t x = 88172645463325252ull;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(' ' + 1 + x % 94);
  }
  return s;
}

int NumberOf(const agent::v2::RoutedAgentMsg& m) {
  if (m.agent().has_control()) return static_cast<int>(m.agent().control().pong().sequence());
  return std::atoi(m.routing().request_id().c_str());
}

std::vector<int64_t> sendTimes;

// Accepts one WebSocket connection and sends `count` frames, noting each send time; then drains
// what the client sends until it goes.
class Peer {
 public:
  Peer(int count, size_t size, bool burst = false) : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    std::vector<std::string> frames;
    const std::string noise = Noise(size * 5 / 4);
    agent::v2::RoutedAgentMsg request;
    request.mutable_agent()->mutable_json()->mutable_request()->set_body(R"({"serviceName":"counter"})");
    const std::string burstFrame = *wsproto::NewEncoder()->EncodeRoutedAgentFrame(
        std::span<const agent::v2::RoutedAgentMsg>(&request, 1));
    for (int i = 0; i < count; ++i) frames.push_back(burst ? burstFrame : FrameOf(i, size, noise));
    sendTimes.assign(count, 0);
    thread_ = std::thread([this, count, frames = std::move(frames)] {
      tcp::socket s(ioc_);
      beast::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.accept(ec);
      if (ec) return;
      ws.binary(true);
      ws.auto_fragment(false);
      for (int i = 0; i < count && !ec; ++i) {
        sendTimes[i] = Now();
        ws.write(net::buffer(frames[i]), ec);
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

void Take(Result& r, int number, int64_t& first) {
  int64_t now = Now();
  if (r.received == 0) first = now;
  if (number >= 0 && number < static_cast<int>(sendTimes.size())) r.latencies.push_back(now - sendTimes[number]);
  ++r.received;
  r.seconds = (now - first) / 1e9;
}

// A bare Beast client; with `decode` it decodes each frame once, as any receiver must.
Result Bare(int count, size_t size, bool decode) {
  Peer peer(count, size);
  net::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(peer.port())});
  ws.read_message_max(shell::wshandler::kMaxMessageSize);
  ws.handshake("127.0.0.1", "/");
  Result r;
  int64_t first = 0;
  beast::flat_buffer b;
  wsproto::Decoder decoder;
  for (int i = 0; i < count; ++i) {
    ws.read(b);
    int number = -1;
    if (decode) {
      auto bytes = b.cdata();
      auto records = decoder.Decode(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
      if (records && !records->empty()) number = NumberOf((*records)[0]);
    }
    Take(r, number, first);
    b.clear();
  }
  beast::get_lowest_layer(ws).close();
  return r;
}

shell::wshandler::Config LinkConfig(const Peer& peer) {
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
  return cfg;
}

Result Link(int count, size_t size) {
  Peer peer(count, size);
  shell::wshandler::Config cfg = LinkConfig(peer);
  agent::fxlog::Logger quiet;
  wirekit::fx::App app;
  auto ws = shell::wshandler::Module(app, {}, quiet, cfg, std::make_shared<BenchTarnway>());
  Result r;
  if (!ws || app.Start(base::Context::Background())) return r;
  base::Channel<shell::wshandler::Received> rx = (*ws)->Read();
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
    const auto& records = (*frame)->Records();
    Take(r, records.empty() ? -1 : NumberOf(records[0]), first);
    taken = r.received;
  }
  ctx.Cancel();
  idle.join();
  (void)app.Stop(base::Context::Background());
  return r;
}

// The round with the higher rate; `fewest` keeps the fewest frames any round took.
void Keep(Result& best, Result round, int& fewest) {
  fewest = std::min(fewest, round.received);
  if (round.fps() > best.fps()) best = std::move(round);
}

// Best of `rounds` rounds each, the three readers taking turns so that the machine's load moves
// them alike.
void Report(const char* what, int count, size_t size, int rounds) {
  Result bare, decoding, link;
  int fewestBare = count, fewestDecoding = count, fewestLink = count;
  for (int round = 0; round < rounds; ++round) {
    Keep(bare, Bare(count, size, false), fewestBare);
    Keep(decoding, Bare(count, size, true), fewestDecoding);
    Keep(link, Link(count, size), fewestLink);
  }
  fmt::print("{:<10} link:        {:>9.0f} frames/s, p50 {:>8.1f} us, p99 {:>8.1f} us, {} of {} taken\n", what,
             link.fps(), link.p50us(), link.p99us(), fewestLink, count);
  fmt::print("{:<10} bare:        {:>9.0f} frames/s\n", what, bare.fps());
  fmt::print("{:<10} bare+decode: {:>9.0f} frames/s, p50 {:>8.1f} us, p99 {:>8.1f} us\n", what, decoding.fps(),
             decoding.p50us(), decoding.p99us());
  fmt::print("{:<10} ratio link/bare frames/s {:.2f}, link/bare+decode {:.2f}\n", what,
             bare.fps() > 0 ? link.fps() / bare.fps() : 0, decoding.fps() > 0 ? link.fps() / decoding.fps() : 0);
}

// N JSON requests back to back through the link and the request router to an internal queue.
void Burst(int count) {
  Peer peer(count, 0, true);
  agent::fxlog::Logger quiet;
  wirekit::fx::App app;
  auto ws = shell::wshandler::Module(app, {}, quiet, LinkConfig(peer), std::make_shared<BenchTarnway>());
  if (!ws) return;
  auto router = shell::requesthandler::Module(app, quiet, *ws, nullptr);
  if (!router) return;
  shell::requesthandler::ServiceChannel delivered(count);
  if ((*router)->RegisterInternalServiceChannel("counter", delivered)) return;
  auto begun = Clock::now();
  if (app.Start(base::Context::Background())) return;
  // Until all came, or none came for a second.
  for (size_t last = 0, stale = 0; delivered.Len() < static_cast<size_t>(count) && stale < 100; ++stale) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (delivered.Len() != last) stale = 0;
    last = delivered.Len();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  (void)app.Stop(base::Context::Background());
  fmt::print("burst      {} of {} frames sent back to back reached the router: fraction {:.3f} ({:.2f} s)\n",
             delivered.Len(), count, static_cast<double>(delivered.Len()) / count, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  int small = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  Report("32 B", small, 32, rounds);
  Report("64 KiB", std::max(1, small / 10), 64 * 1024, rounds);
  Burst(small);
  return 0;
}
